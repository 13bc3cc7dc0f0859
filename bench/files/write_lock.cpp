// How long a write through the page cache waits while direct writes go to
// the same file. Usage: write_lock FILE (a path on the file system to
// measure; FILE is created and removed); `ONLY=writelock bash
// bench/files/run` builds and runs it in a scratch project. Three cases,
// each 400 writes of 64 KiB through the page cache, 0.5 ms apart, at
// offsets no direct write touches:
//   alone         no direct writes;
//   sync direct   a thread writes 1 MiB blocks with pwrite on an O_DIRECT
//                 descriptor into space not yet allocated, as an upload's
//                 block writer does;
//   async direct  the same blocks, 2 at a time in flight with Linux's native
//                 AIO (io_submit), into a file sized first (ftruncate).
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 1 << 20;
constexpr off_t kDirectSpan = off_t{1} << 31;

enum class Mode { Alone, SyncDirect, AsyncDirect };

void directSync(int fd, const char* buf, const std::atomic<bool>& stop) {
  for (off_t at = 0; !stop && at < kDirectSpan; at += kBlock) {
    if (::pwrite(fd, buf, kBlock, at) != static_cast<ssize_t>(kBlock)) return std::perror("pwrite");
  }
}

void directAsync(int fd, const char* buf, const std::atomic<bool>& stop) {
  aio_context_t ctx = 0;
  if (::syscall(SYS_io_setup, 8, &ctx) != 0) return std::perror("io_setup");
  off_t at = 0;
  int inFlight = 0;
  while (!stop || inFlight > 0) {
    while (!stop && inFlight < 2 && at < kDirectSpan) {
      // The kernel copies the request as it is submitted; only the buffer
      // must outlive the write.
      iocb cb{};
      cb.aio_lio_opcode = IOCB_CMD_PWRITE;
      cb.aio_fildes = static_cast<std::uint32_t>(fd);
      cb.aio_buf = reinterpret_cast<std::uint64_t>(buf);
      cb.aio_nbytes = kBlock;
      cb.aio_offset = at;
      iocb* one = &cb;
      if (::syscall(SYS_io_submit, ctx, 1, &one) != 1) return std::perror("io_submit");
      at += kBlock;
      ++inFlight;
    }
    if (inFlight == 0) break;
    io_event events[2];
    const long n = ::syscall(SYS_io_getevents, ctx, 1, 2, events, nullptr);
    if (n > 0) inFlight -= static_cast<int>(n);
  }
  ::syscall(SYS_io_destroy, ctx);
}

void measure(const char* path, Mode mode, const char* name) {
  ::unlink(path);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int direct = ::open(path, O_WRONLY | O_DIRECT);
  if (fd < 0 || direct < 0) return std::perror(path);
  if (mode == Mode::AsyncDirect && ::ftruncate(fd, kDirectSpan + (off_t{64} << 20)) != 0) return std::perror("ftruncate");
  void* mem = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return std::perror("mmap");
  char* buf = static_cast<char*>(mem);
  std::memset(buf, 1, kBlock);
  std::atomic<bool> stop = false;
  std::thread writer;
  if (mode == Mode::SyncDirect) writer = std::thread(directSync, direct, buf, std::cref(stop));
  if (mode == Mode::AsyncDirect) writer = std::thread(directAsync, direct, buf, std::cref(stop));
  std::vector<double> micros;
  off_t at = kDirectSpan;  // past every direct write
  for (int i = 0; i < 400; ++i) {
    const auto start = Clock::now();
    if (::pwrite(fd, buf, 64 * 1024, at) != 64 * 1024) std::perror("pwrite");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    at += 64 * 1024;
    ::usleep(500);
  }
  stop = true;
  if (writer.joinable()) writer.join();
  std::sort(micros.begin(), micros.end());
  std::printf("%-13s page-cache write of 64 KiB: p50 %6.0f us, p90 %6.0f us, max %6.0f us\n", name, micros[200],
              micros[360], micros.back());
  ::munmap(mem, kBlock);
  ::close(direct);
  ::close(fd);
  ::unlink(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  measure(argv[1], Mode::Alone, "alone");
  measure(argv[1], Mode::SyncDirect, "sync direct");
  measure(argv[1], Mode::AsyncDirect, "async direct");
}

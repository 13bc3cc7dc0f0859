/*
 * Closes owned descriptors and moves whole buffers through raw ones. Both readFully overloads hand
 * their system call to readLoop, which retries and counts; writeAll has its own loop.
 */
#include "base/fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it, or fd_ would name a closed one.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // The descriptor is gone after close(2) whatever it returns, EINTR
  // included, so it is never closed twice.
  return ::close(release()) == 0 ? 0 : errno;
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{errno, "write: " + errnoText(errno)};
    // A write that takes nothing would loop for ever.
    if (n == 0) return Error{EIO, "write: " + errnoText(EIO)};
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

template <class ReadSome>
Result<std::size_t> readLoop(std::size_t len, ReadSome readSome) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = readSome(got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{errno, "read: " + errnoText(errno)};
    // End of file is not an error: 4 bytes left for an 8-byte buffer give 4.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

Result<std::size_t> readFully(int fd, char* buf, std::size_t len) {
  return readLoop(len, [&](std::size_t got) { return ::read(fd, buf + got, len - got); });
}

Result<std::size_t> readFully(int fd, char* buf, std::size_t len, off_t offset) {
  return readLoop(len, [&](std::size_t got) {
    // pread leaves the file position alone, so the offset must advance: with 3 bytes in from
    // offset 6, the next read starts at 9.
    return ::pread(fd, buf + got, len - got, offset + static_cast<off_t>(got));
  });
}

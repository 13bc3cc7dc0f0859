#include "base/block_writer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "base/text.hpp"

BlockWriter::BlockWriter(int fd, std::size_t blockBytes)
    : fd_(fd), blockBytes_(blockBytes), memory_(nullptr, Unmap{0}) {}

void BlockWriter::Unmap::operator()(char* p) const { ::munmap(p, bytes); }

BlockWriter::~BlockWriter() { stopThreads(); }

void BlockWriter::stopThreads() {
  if (threads_.empty()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void BlockWriter::write(std::string_view data) {
  while (!data.empty() && !failed_) {
    if (!memory_) {
      // One block filled here while the others are written. Mapped apart
      // from the heap, so that they go back to the system whole once the
      // stream is written; pages a short stream never reaches are never
      // touched.
      void* p = ::mmap(nullptr, kBlocks * blockBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      memory_ = {static_cast<char*>(p), Unmap{kBlocks * blockBytes_}};
      filling_ = {memory_.get(), 0, 0};
      queued_.reserve(kBlocks);
      free_.reserve(kBlocks);
      for (std::size_t i = kBlocks - 1; i > 0; --i) free_.push_back(memory_.get() + i * blockBytes_);
    }
    const std::size_t n = std::min(data.size(), blockBytes_ - filling_.size);
    std::memcpy(filling_.data + filling_.size, data.data(), n);
    filling_.size += n;
    data.remove_prefix(n);
    if (filling_.size == blockBytes_) handOff();
  }
}

void BlockWriter::startThreads() {
  // A description of its own: the flag that bypasses the page cache
  // belongs to the open file, and fd_ keeps writing through it.
  direct_ = UniqueFd(::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
  if (direct_.get() < 0) return;
  for (std::size_t i = 0; i < kWriters; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;  // fewer writes in flight, or none: the page cache takes the rest
    }
  }
}

void BlockWriter::handOff() {
  const off_t next = filling_.offset + static_cast<off_t>(filling_.size);
  if (!triedDirect_) {
    triedDirect_ = true;
    startThreads();
  }
  // While the disk is busy with every block handed over, the page cache
  // takes this block a slice at a time, and the disk is asked again after
  // each: a page cache short of free pages is slower than the disk, and a
  // whole block written that way would leave the disk idle meanwhile. What
  // is left of the block, still aligned, goes to the first writer free.
  const std::size_t slice = std::max<std::size_t>(4096, blockBytes_ / 4 / 4096 * 4096);
  std::size_t cached = 0;
  while (cached < filling_.size && !failed_) {
    char* freed = nullptr;
    if (!threads_.empty()) {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        freed = free_.back();
        free_.pop_back();
        queued_.push_back(Block{filling_.data + cached, filling_.size - cached,
                                filling_.offset + static_cast<off_t>(cached)});
      }
    }
    if (freed != nullptr) {
      changed_.notify_one();
      filling_ = {freed, 0, next};
      return;
    }
    // Without writers of its own, the page cache takes it all.
    const std::size_t n = threads_.empty() ? filling_.size - cached : std::min(slice, filling_.size - cached);
    writeCached(filling_.data + cached, n, filling_.offset + static_cast<off_t>(cached));
    cached += n;
  }
  filling_ = {filling_.data, 0, next};
}

void BlockWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queued_.empty() || stopping_; });
    if (queued_.empty()) return;
    const Block block = queued_.front();
    queued_.erase(queued_.begin());
    lock.unlock();
    if (!failed_) writeDirect(block);
    lock.lock();
    // The block's memory from its start, though only its end was written.
    const auto index = static_cast<std::size_t>(block.data - memory_.get()) / blockBytes_;
    free_.push_back(memory_.get() + index * blockBytes_);
  }
}

void BlockWriter::fail(int err) {
  std::lock_guard lock(mutex_);
  if (failed_) return;
  failure_ = Error{err, "write: " + errnoText(err)};
  failed_ = true;
}

void BlockWriter::writeDirect(const Block& block) {
  std::size_t done = 0;
  while (!directRefused_ && done < block.size) {
    const ssize_t n = ::pwrite(direct_.get(), block.data + done, block.size - done,
                               block.offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<std::size_t>(n) < block.size - done) {
      // Refused (a file system that takes the flag but not the write), or
      // short (the disk is full): what is left goes the ordinary way, which
      // also tells the failure.
      if (n > 0) done += static_cast<std::size_t>(n);
      directRefused_ = true;
      break;
    }
    done += static_cast<std::size_t>(n);
    ++directBlocks_;
  }
  if (done < block.size) writeCached(block.data + done, block.size - done, block.offset + static_cast<off_t>(done));
}

void BlockWriter::writeCached(const char* p, std::size_t n, off_t offset) {
  while (n > 0 && !failed_) {
    const ssize_t got = ::pwrite(fd_, p, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A write that takes nothing would loop for ever.
      fail(got < 0 ? errno : ENOSPC);
      return;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
}

Error BlockWriter::finish() {
  stopThreads();
  if (filling_.size > 0) {
    writeCached(filling_.data, filling_.size, filling_.offset);
    filling_.size = 0;
  }
  std::lock_guard lock(mutex_);
  return failure_;
}

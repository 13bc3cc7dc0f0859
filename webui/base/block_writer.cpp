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

BlockWriter::~BlockWriter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BlockWriter::write(std::string_view data) {
  while (!data.empty() && !failed_) {
    if (!memory_) {
      // Two blocks: one filled here while the other is written. Mapped
      // apart from the heap, so that they go back to the system whole once
      // the stream is written; pages a short stream never reaches are never
      // touched.
      void* p = ::mmap(nullptr, 2 * blockBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      memory_ = {static_cast<char*>(p), Unmap{2 * blockBytes_}};
      filling_ = {memory_.get(), 0, 0};
    }
    const std::size_t n = std::min(data.size(), blockBytes_ - filling_.size);
    std::memcpy(filling_.data + filling_.size, data.data(), n);
    filling_.size += n;
    data.remove_prefix(n);
    if (filling_.size == blockBytes_) handOff();
  }
}

void BlockWriter::handOff() {
  const off_t next = filling_.offset + static_cast<off_t>(filling_.size);
  if (!triedDirect_) {
    triedDirect_ = true;
    // A description of its own: the flag that bypasses the page cache
    // belongs to the open file, and fd_ keeps writing through it.
    direct_ = UniqueFd(::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
    if (direct_.get() >= 0) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        direct_.reset();
      }
    }
  }
  bool handed = false;
  if (thread_.joinable()) {
    std::lock_guard lock(mutex_);
    // The thread is free when the block handed over before this one (the
    // other half of memory_) is written.
    if (pending_.data == nullptr) {
      pending_ = filling_;
      handed = true;
    }
  }
  if (handed) {
    changed_.notify_all();
    char* other = filling_.data == memory_.get() ? memory_.get() + blockBytes_ : memory_.get();
    filling_ = {other, 0, next};
    return;
  }
  // The disk is still busy, or cannot be written directly: the page cache
  // takes this block now, and the same memory is filled again.
  writeCached(filling_.data, filling_.size, filling_.offset);
  filling_ = {filling_.data, 0, next};
}

void BlockWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_.data != nullptr || stopping_; });
    if (pending_.data == nullptr) return;
    const Block block = pending_;
    lock.unlock();
    if (!failed_) writeDirect(block);
    lock.lock();
    pending_ = {};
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
  while (direct_.get() >= 0 && done < block.size) {
    const ssize_t n = ::pwrite(direct_.get(), block.data + done, block.size - done,
                               block.offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<std::size_t>(n) < block.size - done) {
      // Refused (a file system that takes the flag but not the write), or
      // short (the disk is full): what is left goes the ordinary way, which
      // also tells the failure.
      if (n > 0) done += static_cast<std::size_t>(n);
      direct_.reset();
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
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  if (filling_.size > 0) {
    writeCached(filling_.data, filling_.size, filling_.offset);
    filling_.size = 0;
  }
  std::lock_guard lock(mutex_);
  return failure_;
}

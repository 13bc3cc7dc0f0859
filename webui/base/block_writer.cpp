#include "base/block_writer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "base/fd.hpp"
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
      filling_ = {memory_.get(), 0};
    }
    const std::size_t n = std::min(data.size(), blockBytes_ - filling_.size);
    std::memcpy(filling_.data + filling_.size, data.data(), n);
    filling_.size += n;
    data.remove_prefix(n);
    if (filling_.size == blockBytes_) handOff();
  }
}

void BlockWriter::handOff() {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: this block is written here and now.
      writeBlock(filling_);
      filling_.size = 0;
      return;
    }
  }
  {
    std::unique_lock lock(mutex_);
    // The block handed over before this one is the other half of memory_;
    // it is free again once written.
    changed_.wait(lock, [this] { return pending_.data == nullptr; });
    pending_ = filling_;
  }
  changed_.notify_all();
  char* other = filling_.data == memory_.get() ? memory_.get() + blockBytes_ : memory_.get();
  filling_ = {other, 0};
}

void BlockWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_.data != nullptr || stopping_; });
    if (pending_.data == nullptr) return;
    const Block block = pending_;
    lock.unlock();
    if (!failed_) writeBlock(block);
    lock.lock();
    pending_ = {};
    changed_.notify_all();
  }
}

void BlockWriter::setDirect(bool on) {
  const int flags = ::fcntl(fd_, F_GETFL);
  bool ok = flags >= 0 && ::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
  direct_ = on && ok;
}

void BlockWriter::fail(int err) {
  std::lock_guard lock(mutex_);
  if (failed_) return;
  failure_ = Error{err, "write: " + errnoText(err)};
  failed_ = true;
}

void BlockWriter::writeBlock(const Block& block) {
  if (!triedDirect_) {
    triedDirect_ = true;
    setDirect(true);
  }
  const char* p = block.data;
  std::size_t left = block.size;
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && direct_) {
      // The file system took the flag but not a direct write of this shape.
      setDirect(false);
      continue;
    }
    if (n <= 0) {
      fail(n < 0 ? errno : ENOSPC);
      return;
    }
    if (direct_) wentDirect_ = true;
    p += n;
    left -= static_cast<std::size_t>(n);
    // A short direct write leaves the offset unaligned for the next one.
    if (left > 0 && direct_) setDirect(false);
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
  if (!failed_ && filling_.size > 0) {
    // The tail is shorter than a block: through the page cache.
    if (direct_) setDirect(false);
    if (Error e = writeAll(fd_, {filling_.data, filling_.size}); failed(e)) fail(e.code);
    filling_.size = 0;
  }
  std::lock_guard lock(mutex_);
  return failure_;
}

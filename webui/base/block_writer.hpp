#pragma once
// Writes a long stream of bytes to a file in large blocks, for content that
// arrives in pieces of any size (an upload). Whole blocks go straight to the
// disk, past the page cache, where the file system allows it (O_DIRECT), and
// on a thread of their own, so that the producer fills the next block while
// one is being written: the page cache would first have to find a page for
// every byte, which on a machine short of free pages costs more than the
// copy itself. What is left at the end, less than a block, is written
// through the page cache. A short stream never starts the thread and never
// leaves the page cache.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/result.hpp"

class BlockWriter {
 public:
  // fd: open for writing at offset 0 (or at any multiple of blockBytes);
  // it stays the caller's. blockBytes: a multiple of 4096, the largest
  // logical block of any disk.
  explicit BlockWriter(int fd, std::size_t blockBytes = kDefaultBlock);
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  // Waits for a block being written; what was not finished is dropped.
  ~BlockWriter();

  static constexpr std::size_t kDefaultBlock = 1024 * 1024;

  // Takes the bytes; a full block is handed to the writing thread. After a
  // failed write the bytes are dropped: finish reports the failure.
  void write(std::string_view data);
  // Writes what is left and waits until everything is written; the first
  // failure of any write, with its errno.
  Error finish();
  // Whether a block went past the page cache (for tests).
  bool wentDirect() const { return wentDirect_; }

 private:
  struct Block {
    char* data = nullptr;
    std::size_t size = 0;
  };
  void handOff();
  void run();
  void writeBlock(const Block& block);
  void fail(int err);
  void setDirect(bool on);

  int fd_;
  std::size_t blockBytes_;
  struct Unmap {
    std::size_t bytes;
    void operator()(char* p) const;
  };
  // Two blocks, page aligned as direct writes need.
  std::unique_ptr<char, Unmap> memory_;
  Block filling_;
  // Shared with the thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  Block pending_;        // handed over, not yet written; data null when none
  bool stopping_ = false;
  Error failure_;
  std::atomic<bool> failed_ = false;  // set with failure_; read without the lock
  // The thread's own while it runs.
  bool triedDirect_ = false;
  std::atomic<bool> direct_ = false;
  std::atomic<bool> wentDirect_ = false;
  std::thread thread_;
};

#pragma once
// Writes a long stream of bytes to a file in large blocks, for content that
// arrives in pieces of any size (an upload). Whole blocks go straight to the
// disk, past the page cache, where the file system allows it (O_DIRECT), on
// a thread of their own, so that the producer fills the next block while
// one is being written: the page cache first has to find a page for every
// byte, which on a machine short of free pages costs more than the copy
// itself. A block that is full while the disk is still busy with the one
// before goes through the page cache at once instead of waiting, so a slow
// disk never holds the stream up. What is left at the end, less than a
// block, goes through the page cache too; a short stream never starts the
// thread and never leaves the page cache.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/fd.hpp"
#include "base/result.hpp"

class BlockWriter {
 public:
  // fd: a regular file open for writing; the stream is written at offsets
  // from 0 on (pwrite), and fd stays the caller's. blockBytes: a multiple of
  // 4096, the largest logical block of any disk.
  explicit BlockWriter(int fd, std::size_t blockBytes = kDefaultBlock);
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  // Waits for a block being written; what was not finished is dropped.
  ~BlockWriter();

  static constexpr std::size_t kDefaultBlock = 1024 * 1024;

  // Takes the bytes; a full block is written or handed to the thread.
  // After a failed write the bytes are dropped: finish reports the failure.
  void write(std::string_view data);
  // Writes what is left and waits until everything is written; the first
  // failure of any write, with its errno.
  Error finish();
  // Blocks that went past the page cache (for tests).
  std::size_t directBlocks() const { return directBlocks_; }

 private:
  struct Block {
    char* data = nullptr;
    std::size_t size = 0;
    off_t offset = 0;
  };
  struct Unmap {
    std::size_t bytes;
    void operator()(char* p) const;
  };
  void handOff();
  void run();
  void writeDirect(const Block& block);
  void writeCached(const char* p, std::size_t n, off_t offset);
  void fail(int err);

  int fd_;
  std::size_t blockBytes_;
  // Two blocks, page aligned as direct writes need.
  std::unique_ptr<char, Unmap> memory_;
  Block filling_;
  bool triedDirect_ = false;
  // Shared with the thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  Block pending_;  // handed over, not yet written; data null when none
  bool stopping_ = false;
  Error failure_;
  std::atomic<bool> failed_ = false;  // set with failure_; read without the lock
  std::atomic<std::size_t> directBlocks_ = 0;
  // The thread's: a description of the same file of its own that writes
  // past the page cache; closed when the file system refuses that.
  UniqueFd direct_;
  std::thread thread_;
};

#pragma once
// Writes a long stream of bytes to a file in large blocks, for content that
// arrives in pieces of any size (an upload). Whole blocks go straight to the
// disk, past the page cache, where the file system allows it (O_DIRECT), on
// threads of their own, two writes in flight, so that the producer fills
// the next block while others are being written: the page cache first has
// to find a page for every byte, which on a machine short of free pages
// costs more than the copy itself. A block that is full while the disk is
// still busy with both before it goes through the page cache instead of
// waiting, a slice at a time until a writer is free, which takes the rest:
// a slow disk never holds the stream up, nor a slow page cache the disk. What is
// left at the end, less than a block, goes through the page cache too; a
// short stream never starts a thread and never leaves the page cache.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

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
  // Waits for the blocks being written; what was not finished is dropped.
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
  void startThreads();
  void stopThreads();
  void run();
  void writeDirect(const Block& block);
  void writeCached(const char* p, std::size_t n, off_t offset);
  void fail(int err);

  static constexpr std::size_t kWriters = 2;
  static constexpr std::size_t kBlocks = kWriters + 1;

  int fd_;
  std::size_t blockBytes_;
  // kBlocks blocks, page aligned as direct writes need.
  std::unique_ptr<char, Unmap> memory_;
  Block filling_;
  bool triedDirect_ = false;
  // Shared with the threads, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block> queued_;  // handed over, not yet taken by a thread
  std::vector<char*> free_;    // blocks neither filled nor handed over
  bool stopping_ = false;
  Error failure_;
  std::atomic<bool> failed_ = false;  // set with failure_; read without the lock
  std::atomic<std::size_t> directBlocks_ = 0;
  // A description of the same file of its own that writes past the page
  // cache; given up once the file system refuses that.
  UniqueFd direct_;
  std::atomic<bool> directRefused_ = false;
  std::vector<std::thread> threads_;
};

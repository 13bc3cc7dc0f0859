#pragma once
// File descriptors: one owner that closes on every path, and whole reads and
// writes that go on past short transfers and interrupted calls.
#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/result.hpp"

// Owns one descriptor (or none, -1) and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes fd.
  void reset(int fd = -1);
  // Closes now and reports the close's own failure (where a write's error
  // can surface last), as an errno value; 0 when it closed cleanly.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of data. A failure's text is "write: " and the system's
// description; Error::code holds the errno.
Error writeAll(int fd, std::string_view data);

// Reads until len bytes are in or the file ends; the count read. With an
// offset, reads there with pread(2) and leaves the file position alone.
Result<std::size_t> readFully(int fd, char* buf, std::size_t len);
Result<std::size_t> readFully(int fd, char* buf, std::size_t len, off_t offset);

#pragma once
// Cuts the bytes of one pipe into output-line events. Each line is handed on
// as one contiguous "data: <line>\n\n" span of the buffer itself, so an event
// reaches the reply with one write and no copy of its own.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

struct LineBuffer {
  // A line must fit, with its terminator, into this many bytes.
  static constexpr std::size_t kLimit = 65536;
  static constexpr std::size_t kPrefix = 6;  // room for "data: " before a line

  std::unique_ptr<char[]> buf{new char[kPrefix + kLimit + 1]};
  std::size_t begin = kPrefix;    // first byte not yet part of an event
  std::size_t end = kPrefix;      // end of the bytes read
  std::size_t scanned = kPrefix;  // no line feed in [begin, scanned)
  bool overLong = false;          // relay ended; bytes read are dropped
};

using EventSink = std::function<void(std::string_view event)>;

// Where the next read may put its bytes (never empty).
std::span<char> readSpace(LineBuffer& lines);
// n bytes were read into readSpace: hands on every complete line.
void commitRead(LineBuffer& lines, std::size_t n, const EventSink& sink);
// The stream ended: hands on the unterminated last line, if any.
void finishLines(LineBuffer& lines, const EventSink& sink);

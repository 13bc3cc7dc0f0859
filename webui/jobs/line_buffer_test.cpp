/*
 * Checks how a byte stream is cut into framed line events, whatever the size of the reads that
 * bring it. A helper plays the pipe's reader: it asks for space, copies a piece of the input in
 * and commits it until the input is spent, then ends the stream and returns the lines its sink
 * collected.
 */
#include "jobs/line_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Feeds input in reads of at most `chunk` bytes, then ends the stream;
// returns the lines of the events, checking each event's framing.
std::vector<std::string> split(const std::string& input, std::size_t chunk) {
  LineBuffer lines;
  std::vector<std::string> out;
  EventSink sink = [&](std::string_view event) {
    EXPECT_TRUE(event.starts_with("data: ") && event.ends_with("\n\n")) << event.substr(0, 40);
    // The event is a view into the buffer, which later reads overwrite, so the line is copied out,
    // less 6 bytes of prefix and 2 line feeds.
    out.emplace_back(event.substr(6, event.size() - 8));
  };
  std::size_t at = 0;
  while (at < input.size()) {
    std::span<char> space = readSpace(lines);
    EXPECT_FALSE(space.empty());
    const std::size_t n = std::min({chunk, space.size(), input.size() - at});
    std::memcpy(space.data(), input.data() + at, n);
    commitRead(lines, n, sink);
    at += n;
  }
  finishLines(lines, sink);
  return out;
}

using Lines = std::vector<std::string>;

TEST(LineBuffer, CutsLines) {
  const std::string x65534(65534, 'x');
  // With its line feed this is exactly kLimit. Before a CR LF only 65534 bytes fit, as 65535 and
  // the CR fill the buffer before a line feed is seen.
  const std::string x65535(65535, 'x');
  const std::string x65536(65536, 'x');
  struct Case {
    const char* name;
    std::string input;
    Lines want;
  };
  const Case cases[] = {
      {"empty stream", "", {}},
      {"crlf then partial", "a\r\nb", {"a", "b"}},
      {"inner cr kept", "a\rb\n", {"a\rb"}},
      {"only the last cr dropped", "x\r\r\n", {"x\r"}},
      {"empty lines", "\n\na\n\nb\n", {"", "", "a", "", "b"}},
      {"lone cr at end", "\r", {""}},
      {"cr lf pair only", "\r\n", {""}},
      {"no line after final lf", "a\n", {"a"}},
      {"longest line", x65535 + "\nafter\n", {x65535, "after"}},
      {"longest crlf line", x65534 + "\r\nafter", {x65534, "after"}},
      {"longest line late in the stream", "a\n" + x65535 + "\nb\n", {"a", x65535, "b"}},
      {"longest last line", "a\n" + x65535, {"a", x65535}},
      {"too long ends the relay", "a\n" + x65536 + "\nb\n", {"a"}},
      {"too long with crlf", x65535 + "\r\nb\n", {}},
      {"too long last line", x65536, {}},
  };
  for (const Case& c : cases) {
    // Reads of one byte part a CR from its LF.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, LineBuffer::kLimit}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      EXPECT_EQ(split(c.input, chunk), c.want);
    }
  }
}

TEST(LineBuffer, LineEndingExactlyAtBufferEnd) {
  // Tail of a partial line filling the buffer to its last byte, then EOF.
  const std::string first(1000, 'a');
  // 1000 bytes, a line feed and these 64535 make kLimit, so one read leaves no room behind the
  // tail for the framing, and finishLines must first move it to the front.
  const std::string last(LineBuffer::kLimit - first.size() - 1, 'b');
  EXPECT_EQ(split(first + "\n" + last, LineBuffer::kLimit), (Lines{first, last}));
}

TEST(LineBuffer, ManyLinesAcrossReads) {
  std::string input;
  Lines want;
  for (int i = 0; i < 20000; ++i) {
    want.push_back("line " + std::to_string(i) + std::string(i % 50, '.'));
    input += want.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  EXPECT_EQ(split(input, 5000), want);
  EXPECT_EQ(split(input, LineBuffer::kLimit), want);
}

}  // namespace

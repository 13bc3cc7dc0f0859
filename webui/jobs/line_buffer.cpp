#include "jobs/line_buffer.hpp"

#include <cstring>

namespace {

constexpr std::size_t kCap = LineBuffer::kPrefix + LineBuffer::kLimit;
// Below this much room the tail is moved to the front rather than read in
// slivers.
constexpr std::size_t kMinRead = 4096;

// The line occupies [s, e). The bytes before it are spent (an earlier line
// or the spare prefix room) and e, e + 1 lie inside the buffer, so the event
// is framed around the line where it lies; the one byte of a later line that
// the framing may cover is put back afterwards.
void emitLine(LineBuffer& lines, std::size_t s, std::size_t e, const EventSink& sink) {
  char* b = lines.buf.get();
  std::memcpy(b + s - LineBuffer::kPrefix, "data: ", LineBuffer::kPrefix);
  const char kept = b[e + 1];
  b[e] = '\n';
  b[e + 1] = '\n';
  sink(std::string_view(b + s - LineBuffer::kPrefix, e - s + LineBuffer::kPrefix + 2));
  b[e + 1] = kept;
}

}  // namespace

std::span<char> readSpace(LineBuffer& lines) {
  char* b = lines.buf.get();
  if (lines.overLong) return {b + LineBuffer::kPrefix, LineBuffer::kLimit};
  if (kCap - lines.end < kMinRead && lines.begin > LineBuffer::kPrefix) {
    const std::size_t shift = lines.begin - LineBuffer::kPrefix;
    std::memmove(b + LineBuffer::kPrefix, b + lines.begin, lines.end - lines.begin);
    lines.begin -= shift;
    lines.end -= shift;
    lines.scanned -= shift;
  }
  return {b + lines.end, kCap - lines.end};
}

void commitRead(LineBuffer& lines, std::size_t n, const EventSink& sink) {
  if (lines.overLong) return;
  char* b = lines.buf.get();
  lines.end += n;
  while (lines.scanned < lines.end) {
    const void* hit = std::memchr(b + lines.scanned, '\n', lines.end - lines.scanned);
    if (hit == nullptr) {
      lines.scanned = lines.end;
      break;
    }
    const std::size_t nl = static_cast<const char*>(hit) - b;
    std::size_t e = nl;
    if (e > lines.begin && b[e - 1] == '\r') --e;
    emitLine(lines, lines.begin, e, sink);
    lines.begin = lines.scanned = nl + 1;
  }
  if (lines.begin == lines.end) {
    lines.begin = lines.end = lines.scanned = LineBuffer::kPrefix;
  } else if (lines.end == kCap && lines.begin == LineBuffer::kPrefix) {
    // A whole buffer without a line feed: this line and the rest of the
    // stream are dropped, but the pipe is still read so the child never
    // blocks on it.
    lines.overLong = true;
  }
}

void finishLines(LineBuffer& lines, const EventSink& sink) {
  if (lines.overLong || lines.begin == lines.end) return;
  char* b = lines.buf.get();
  if (lines.begin > LineBuffer::kPrefix) {
    // The framing needs two bytes past the line's end.
    std::memmove(b + LineBuffer::kPrefix, b + lines.begin, lines.end - lines.begin);
    lines.end -= lines.begin - LineBuffer::kPrefix;
    lines.begin = LineBuffer::kPrefix;
  }
  std::size_t e = lines.end;
  if (b[e - 1] == '\r') --e;
  emitLine(lines, lines.begin, e, sink);
  lines.begin = lines.end = lines.scanned = LineBuffer::kPrefix;
}

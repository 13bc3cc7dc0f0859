/*
 * Turns a Range header and the size of a representation into start and length pairs.
 * parseByteRanges checks the unit, then walks the comma-separated list once and clips each range
 * to the size. A syntax error at any item ends the walk as Invalid and drops the ranges found
 * before it.
 */
#include "server/byte_ranges.hpp"


#include "base/text.hpp"

namespace {

bool parseNumber(std::string_view s, std::uint64_t& out) {
  const std::optional<std::uint64_t> n = parseDecimal(s);
  if (n) out = *n;
  return n.has_value();
}

bool startsWithBytesUnit(std::string_view h) {
  if (h.size() < 6) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    // Setting bit 0x20 lower-cases an ASCII letter, so "Bytes=" matches too.
    const char c = static_cast<char>(h[i] | 0x20);
    if (c != "bytes"[i]) return false;
  }
  return h[5] == '=';
}

}  // namespace

RangeRequest parseByteRanges(std::string_view header, std::uint64_t size) {
  RangeRequest result;
  header = trimSpaceTab(header);
  // A unit we do not know must be ignored, not refused.
  if (header.empty() || !startsWithBytesUnit(header)) return result;
  std::string_view rest = header.substr(6);
  bool sawUnsatisfiable = false;
  while (!rest.empty()) {
    std::string_view spec = nextListItem(rest);
    if (spec.empty()) continue;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return {RangeStatus::Invalid, {}};
    const std::string_view first = trimSpaceTab(spec.substr(0, dash));
    const std::string_view last = trimSpaceTab(spec.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      std::uint64_t suffix = 0;
      if (!parseNumber(last, suffix)) return {RangeStatus::Invalid, {}};
      // A zero-length suffix selects nothing.
      if (suffix == 0 || size == 0) {
        sawUnsatisfiable = true;
        continue;
      }
      // bytes=-10 of 100 starts at 90. A suffix longer than the whole is cut to it, which also
      // keeps the subtraction from wrapping.
      if (suffix > size) suffix = size;
      r.start = size - suffix;
      r.length = suffix;
    } else {
      std::uint64_t from = 0;
      if (!parseNumber(first, from)) return {RangeStatus::Invalid, {}};
      std::uint64_t to = 0;
      if (!last.empty() && (!parseNumber(last, to) || to < from)) return {RangeStatus::Invalid, {}};
      if (from >= size) {
        sawUnsatisfiable = true;
        continue;
      }
      // from is below size here, so size is at least 1 and size - 1 cannot wrap. For 90-1000 of
      // 100, to becomes 99 and the length 99 - 90 + 1 = 10.
      if (last.empty() || to >= size) to = size - 1;
      r.start = from;
      r.length = to - from + 1;
    }
    result.ranges.push_back(r);
  }
  if (!result.ranges.empty()) {
    result.status = RangeStatus::Ranges;
  } else if (sawUnsatisfiable) {
    result.status = RangeStatus::Unsatisfiable;
  }
  return result;
}

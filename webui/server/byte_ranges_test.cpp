/*
 * Runs parseByteRanges over a table of headers and sizes. show folds status and ranges into one
 * string, so a single comparison covers both.
 */
#include "server/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A range prints as start+length, so 0-9 reads "0+10". A Ranges status with an empty list would
// print as an empty string, which no row expects.
std::string show(const RangeRequest& r) {
  switch (r.status) {
    case RangeStatus::None:
      return "none";
    case RangeStatus::Invalid:
      return "invalid";
    case RangeStatus::Unsatisfiable:
      return "unsatisfiable";
    case RangeStatus::Ranges:
      break;
  }
  std::string out;
  for (const auto& x : r.ranges) {
    if (!out.empty()) out += ",";
    out += std::to_string(x.start) + "+" + std::to_string(x.length);
  }
  return out;
}

TEST(ParseByteRanges, Table) {
  // In "bytes=0-0,-1" of 100 the first range is one byte at 0 and the suffix one byte at 99. The
  // number in the last row does not fit in 64 bits and must be refused, not wrapped or clipped.
  const struct {
    const char* header;
    std::uint64_t size;
    const char* want;
  } cases[] = {
      {"", 100, "none"},
      {"items=0-5", 100, "none"},
      {"bytes=", 100, "none"},
      {"bytes=0-9", 100, "0+10"},
      {"Bytes=0-9", 100, "0+10"},
      {"bytes=90-", 100, "90+10"},
      {"bytes=90-1000", 100, "90+10"},
      {"bytes=-10", 100, "90+10"},
      {"bytes=-1000", 100, "0+100"},
      {"bytes=0-0,-1", 100, "0+1,99+1"},
      {"bytes= 0-1 , 5-6 ", 100, "0+2,5+2"},
      {"bytes=0-9,,20-29", 100, "0+10,20+10"},
      // Ranges past the end are dropped; if none is left, nothing overlaps.
      {"bytes=100-200", 100, "unsatisfiable"},
      {"bytes=100-,0-1", 100, "0+2"},
      {"bytes=-0", 100, "unsatisfiable"},
      {"bytes=0-1", 0, "unsatisfiable"},
      {"bytes=5-1", 100, "invalid"},
      {"bytes=a-1", 100, "invalid"},
      {"bytes=1", 100, "invalid"},
      {"bytes=--1", 100, "invalid"},
      {"bytes=+1-2", 100, "invalid"},
      {"bytes=0-99999999999999999999999", 100, "invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header);
    EXPECT_EQ(show(parseByteRanges(tc.header, tc.size)), tc.want);
  }
}

}  // namespace

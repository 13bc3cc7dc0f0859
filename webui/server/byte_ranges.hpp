#pragma once
// The "Range" header of a request for a representation of known size.
#include <cstdint>
#include <string_view>
#include <vector>

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeStatus {
  None,           // no Range, an empty set or a unit other than bytes: send it whole
  Ranges,         // satisfiable ranges, in the order asked
  Invalid,        // a bytes ranges-specifier that does not parse
  Unsatisfiable,  // no range overlaps the representation
};

struct RangeRequest {
  RangeStatus status = RangeStatus::None;
  std::vector<ByteRange> ranges;
};

RangeRequest parseByteRanges(std::string_view header, std::uint64_t size);

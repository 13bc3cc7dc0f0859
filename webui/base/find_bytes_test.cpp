#include "base/find_bytes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// The answer memmem(3) gives, for comparison.
std::size_t reference(std::string_view h, std::string_view n) {
  if (n.empty()) return 0;
  const void* hit = ::memmem(h.data(), h.size(), n.data(), n.size());
  return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - h.data());
}

TEST(FindBytesTest, AgreesWithMemmemAtEveryPlace) {
  std::mt19937 random(7);
  std::string data(4096, '\0');
  for (char& c : data) c = static_cast<char>(random());
  for (const std::string& needle : {std::string("\r\n--boundary-0123456789abcdef"), std::string("ab"),
                                   std::string("\r\n--x"), std::string(70, 'q')}) {
    SCOPED_TRACE(needle);
    // Planted at every offset near the front and the end of haystacks of
    // every length around the 32-byte steps: found where memmem finds it.
    for (std::size_t length = needle.size(); length < needle.size() + 70; ++length) {
      for (std::size_t at = 0; at + needle.size() <= length; ++at) {
        std::string h = data.substr(0, length);
        h.replace(at, needle.size(), needle);
        ASSERT_EQ(findBytes(h, needle), reference(h, needle)) << "length " << length << ", planted at " << at;
      }
    }
  }
}

TEST(FindBytesTest, NearMissesAndEdges) {
  const std::string needle = "\r\n--boundary";
  // First and last bytes match with a different middle, many times over,
  // before the real one.
  std::string h;
  for (int i = 0; i < 50; ++i) h += "\r\n--boundarX\r\n-xboundary";
  EXPECT_EQ(findBytes(h, needle), std::string_view::npos);
  h += needle;
  EXPECT_EQ(findBytes(h, needle), h.size() - needle.size());
  EXPECT_EQ(findBytes(h.substr(0, h.size() - 1), needle), std::string_view::npos);  // cut by one byte
  EXPECT_EQ(findBytes("", needle), std::string_view::npos);
  EXPECT_EQ(findBytes("abc", ""), 0u);
  EXPECT_EQ(findBytes("xyz\r", "\r"), 3u);
}

}  // namespace

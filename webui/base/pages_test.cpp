#include "base/pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Whether every page of [p, p + n) is mapped: mincore fails with ENOMEM
// over a range that is not.
bool mapped(void* p, std::size_t n) {
  std::vector<unsigned char> pages(n / 4096 + 1);
  return ::mincore(p, n, pages.data()) == 0;
}

TEST(Pages, LargeBlocksAreWholeHugePagesAndGoBackWhole) {
  for (std::size_t bytes : {kHugePageBytes, 3 * kHugePageBytes + 5, 10 * kHugePageBytes - 1}) {
    SCOPED_TRACE(bytes);
    const std::size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    auto* p = static_cast<char*>(allocatePages(bytes));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHugePageBytes, 0u);
    std::memset(p, 0x5a, rounded);  // the whole rounded block is ours
    EXPECT_EQ(p[rounded - 1], 0x5a);
    freePages(p, bytes);
    EXPECT_FALSE(mapped(p, rounded));
    EXPECT_EQ(errno, ENOMEM);
  }
}

TEST(Pages, ContainersKeepTheirContentAcrossTheHugeThreshold) {
  // Growth moves the contents from heap blocks to page blocks and between
  // page blocks; each goes back the way it came (ASan checks the pairing).
  std::vector<std::uint32_t, PageAllocator<std::uint32_t>> values;
  for (std::uint32_t i = 0; i < 3 * kHugePageBytes / sizeof(std::uint32_t); ++i) values.push_back(i * 2654435761u);
  for (std::uint32_t i = 0; i < values.size(); i += 4099) ASSERT_EQ(values[i], i * 2654435761u);
  std::basic_string<char, std::char_traits<char>, PageAllocator<char>> text;
  std::string expected;
  while (text.size() < 5 * kHugePageBytes) {
    text.append("line of text\n");
    expected.append("line of text\n");
  }
  EXPECT_EQ(std::string_view(text), expected);
  text.shrink_to_fit();
  text.resize(10);
  text.shrink_to_fit();
  EXPECT_EQ(std::string_view(text), "line of te");
}

}  // namespace

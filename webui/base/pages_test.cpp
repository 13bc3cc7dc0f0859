#include "base/pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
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
    releaseKeptPages();
    EXPECT_FALSE(mapped(p, rounded));
    EXPECT_EQ(errno, ENOMEM);
  }
}

// Polls until [p, p + n) is unmapped, for at most 5 s.
bool unmappedWithin5s(void* p, std::size_t n) {
  for (int i = 0; i < 500 && mapped(p, n); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !mapped(p, n);
}

TEST(Pages, FreedBlocksAreReusedWhileKeptThenGoBack) {
  releaseKeptPages();
  keepFreedPagesFor(std::chrono::milliseconds(300));
  auto* whole = static_cast<char*>(allocatePages(3 * kHugePageBytes));
  std::memset(whole, 1, 3 * kHugePageBytes);
  freePages(whole, 3 * kHugePageBytes);
  EXPECT_TRUE(mapped(whole, 3 * kHugePageBytes));
  // Smaller requests are cut from the kept block, each still aligned.
  auto* a = static_cast<char*>(allocatePages(kHugePageBytes));
  auto* b = static_cast<char*>(allocatePages(2 * kHugePageBytes - 7));
  EXPECT_EQ(a, whole);
  EXPECT_EQ(b, whole + kHugePageBytes);
  // Nothing left kept: a further block is new.
  auto* c = static_cast<char*>(allocatePages(kHugePageBytes));
  EXPECT_TRUE(c < whole || c >= whole + 3 * kHugePageBytes);
  freePages(a, kHugePageBytes);
  freePages(b, 2 * kHugePageBytes - 7);
  freePages(c, kHugePageBytes);
  EXPECT_TRUE(unmappedWithin5s(whole, 3 * kHugePageBytes));
  EXPECT_TRUE(unmappedWithin5s(c, kHugePageBytes));
  // Beyond the cap, the oldest go at once; a block larger than the cap is
  // never kept. Nothing here is touched, so nothing is faulted in.
  keepFreedPagesFor(std::chrono::milliseconds(60'000));
  const std::size_t half = kKeepFreedBytes / 2 + kHugePageBytes;
  void* first = allocatePages(half);
  void* second = allocatePages(half);
  void* huge = allocatePages(kKeepFreedBytes + kHugePageBytes);
  freePages(first, half);
  freePages(second, half);
  freePages(huge, kKeepFreedBytes + kHugePageBytes);
  EXPECT_FALSE(mapped(first, half));
  EXPECT_TRUE(mapped(second, half));
  EXPECT_FALSE(mapped(huge, kKeepFreedBytes + kHugePageBytes));
  releaseKeptPages();
  EXPECT_FALSE(mapped(second, half));
  keepFreedPagesFor(kKeepFreedPages);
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

#include "base/block_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/fsutil.hpp"

namespace {

constexpr std::size_t kBlock = 64 * 1024;

// Bytes that show a block written twice, dropped or out of order.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / kBlock) & 0xff);
  return s;
}

class BlockWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under /tmp, on the disk where the system allows it, so that whole
    // blocks take the direct path.
    char tmpl[] = "/tmp/block-writer-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { EXPECT_FALSE(failed(removeAll(dir))); }
  bool directWorks() const {
    const int fd = ::open((dir + "/probe").c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink((dir + "/probe").c_str());
    return true;
  }
  std::string dir;
};

TEST_F(BlockWriterTest, StreamArrivesWholeWhateverThePieces) {
  struct Case {
    std::size_t size;
    std::size_t piece;
  };
  const Case cases[] = {
      {0, 1},                        // nothing at all
      {1000, 7},                     // less than a block: page cache only
      {kBlock, kBlock},              // exactly one block
      {3 * kBlock, 4096},            // whole blocks, no tail
      {5 * kBlock + 123, 100003},    // pieces across block edges, a tail
      {2 * kBlock + 1, 3 * kBlock},  // one piece larger than both blocks
      // Far more than the disk takes at once: blocks go partly through the
      // page cache and partly past it.
      {1000 * kBlock + 4097, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.piece));
    const std::string path = dir + "/out";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string data = pattern(c.size);
    {
      BlockWriter writer(fd, kBlock);
      for (std::size_t at = 0; at < data.size(); at += c.piece) writer.write(std::string_view(data).substr(at, c.piece));
      EXPECT_FALSE(failed(writer.finish()));
      // A short stream stays in the page cache; a long one leaves it where
      // the file system allows (a silent fall back would cost the speed).
      if (c.size < kBlock) {
        EXPECT_EQ(writer.directBlocks(), 0u);
      } else if (directWorks()) {
        EXPECT_GT(writer.directBlocks(), 0u);
      }
    }
    ASSERT_EQ(::close(fd), 0);
    auto stored = readFile(path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), data.size());
    EXPECT_TRUE(*stored == data) << "stored bytes differ";
  }
}

TEST_F(BlockWriterTest, FailedWriteIsReportedAndTheRestDropped) {
  // /dev/full takes no byte: ENOSPC, from the thread's block and from the
  // tail alike.
  for (std::size_t size : {std::size_t{100}, 4 * kBlock + 5}) {
    SCOPED_TRACE(size);
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      BlockWriter writer(fd, kBlock);
      writer.write(pattern(size));
      writer.write(pattern(size));  // after the failure: dropped, no hang
      const Error e = writer.finish();
      EXPECT_EQ(e.code, ENOSPC) << e.message;
    }
    ::close(fd);
  }
}

TEST_F(BlockWriterTest, DroppedWithoutFinishWaitsForItsThread) {
  const std::string path = dir + "/out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    BlockWriter writer(fd, kBlock);
    writer.write(pattern(2 * kBlock + 10));
  }
  // The thread was done with the descriptor before the writer went.
  EXPECT_EQ(::close(fd), 0);
}

}  // namespace

#include "jobs/job_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fsutil.hpp"

namespace {

struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/job-log-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path = tmpl;
  }
  ~TempFile() { unlink(path.c_str()); }
};

TEST(JobLog, KeepsLinesAsWritten) {
  TempFile f;
  JobLog log;
  ASSERT_FALSE(failed(openJobLog(log, f.path)));
  appendJobLog(log, "> [./vantrel]");
  appendJobLog(log, std::string("a\rb\0\377", 5));
  appendJobLog(log, "");
  closeJobLog(log, "Process finished successfully");
  EXPECT_EQ(*readFile(f.path), std::string("> [./vantrel]\na\rb\0\377\n\nProcess finished successfully\n", 51));
  EXPECT_EQ(log.fd, -1);
}

TEST(JobLog, CutAtTheCapWithANoteAndTheEndStillWritten) {
  TempFile f;
  JobLog log;
  log.cap = 8192;
  ASSERT_FALSE(failed(openJobLog(log, f.path)));
  const std::string line(999, 'x');
  for (int i = 0; i < 10; ++i) appendJobLog(log, line);
  closeJobLog(log, "Process finished with error: exit status 1");
  const std::string body = *readFile(f.path);
  EXPECT_LE(body.size(), 8192u);
  std::string want;
  for (int i = 0; i < 4; ++i) want += line + "\n";
  want += "[log cut here: a job's log keeps at most 8192 bytes; the rest of the output was left out]\n"
          "[6 lines left out]\n"
          "Process finished with error: exit status 1\n";
  EXPECT_EQ(body, want);
}

// Lines of a job far longer than the index step, read back by number from
// the file while it is written, as a reader that fell behind does.
TEST(JobLog, FindsNumberedLinesThroughTheIndex) {
  TempFile f;
  JobLog log;
  ASSERT_FALSE(failed(openJobLog(log, f.path)));
  appendJobLog(log, "> [./vantrel]");
  const std::uint64_t count = 3 * kLogIndexStep + 10;
  auto text = [](std::uint64_t n) { return "line " + std::to_string(n) + std::string(n % 7, '.'); };
  for (std::uint64_t n = 1; n <= count; ++n) appendJobLog(log, text(n));
  // Nothing is counted before it is in the file.
  EXPECT_EQ(findLogLines(log, -1, 1, 5, 1 << 20)->held, 0u);
  flushJobLog(log);
  const int fd = open(f.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string body = *readFile(f.path);

  struct Case {
    std::uint64_t first, last;
    std::size_t maxBytes;
    std::uint64_t wantFirst, wantCount;
  };
  const std::vector<Case> cases = {
      {1, 5, 1 << 20, 1, 5},
      {0, 0, 1 << 20, 0, 1},  // the echo line
      {kLogIndexStep - 2, kLogIndexStep + 2, 1 << 20, kLogIndexStep - 2, 5},
      {2 * kLogIndexStep, 2 * kLogIndexStep, 1 << 20, 2 * kLogIndexStep, 1},
      {count - 3, count + 100, 1 << 20, count - 3, 4},  // past what is there: what is there
      {count + 1, count + 5, 1 << 20, count + 1, 0},
      {7, 1000, 20, 7, 2},  // the byte bound, in whole lines
      {8, 8, 1, 8, 1},      // one line at least
  };
  for (const Case& c : cases) {
    Result<LogSpan> span = findLogLines(log, fd, c.first, c.last, c.maxBytes);
    ASSERT_TRUE(span) << c.first;
    EXPECT_EQ(span->count, c.wantCount) << c.first << "-" << c.last;
    EXPECT_EQ(span->held, count + 1);
    EXPECT_TRUE(span->growing);
    std::string want;
    for (std::uint64_t n = c.wantFirst; n < c.wantFirst + c.wantCount; ++n) want += (n == 0 ? "> [./vantrel]" : text(n)) + "\n";
    EXPECT_EQ(body.substr(static_cast<std::size_t>(span->offset), span->length), want) << c.first << "-" << c.last;
  }
  closeJobLog(log, "Process finished successfully");
  EXPECT_FALSE(findLogLines(log, fd, 1, 1, 100)->growing);
  close(fd);
}

// Past the cap no line is counted: a reader is told how many the file holds
// and that no more will come, and never gets the note as output.
TEST(JobLog, ACutLogHoldsNoMoreLines) {
  TempFile f;
  JobLog log;
  log.cap = 8192;
  ASSERT_FALSE(failed(openJobLog(log, f.path)));
  appendJobLog(log, "> [./vantrel]");
  for (int i = 0; i < 10; ++i) appendJobLog(log, std::string(999, 'x'));
  const int fd = open(f.path.c_str(), O_RDONLY);
  Result<LogSpan> span = findLogLines(log, fd, 1, 10, 1 << 20);
  ASSERT_TRUE(span);
  EXPECT_FALSE(span->growing);
  EXPECT_EQ(span->held, 5u);  // the echo and four lines
  EXPECT_EQ(span->count, 4u);
  EXPECT_EQ(span->length, 4 * 1000u);
  close(fd);
}

}  // namespace

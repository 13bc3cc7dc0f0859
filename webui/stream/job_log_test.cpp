/*
 * Writes whole logs to temporary files, from open to close, and compares the resulting bytes with
 * the exact text expected.
 */
#include "stream/job_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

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
  // The explicit length keeps the bytes from the NUL on, which a plain literal would lose.
  appendJobLog(log, std::string("a\rb\0\377", 5));
  appendJobLog(log, "");
  closeJobLog(log, "Process finished successfully");
  EXPECT_EQ(*readFile(f.path), std::string("> [./vantrel]\na\rb\0\377\n\nProcess finished successfully\n", 51));
  EXPECT_EQ(log.fd, -1);
}

TEST(JobLog, CutAtTheCapWithANoteAndTheEndStillWritten) {
  TempFile f;
  JobLog log;
  // Half the cap, 4096 bytes, is kept free for the ending. Each line takes 1000 bytes with its
  // newline, so four fit (4000), the fifth would reach 5000 and triggers the cut, and six of ten
  // are left out.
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

}  // namespace

/*
 * Runs searches over small temporary log files and checks which line numbers match, why a search
 * stopped and where it can go on. A query first becomes a matcher, which then runs over the file's
 * lines from its start. The cases cover visible text against raw bytes, the bounds on matches,
 * bytes, time and line length, patterns that fail or would be slow to backtrack, and the JSON
 * reply.
 */
#include "jobs/log_search.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

// A log file with the given content, open for reading.
class LogFile {
 public:
  explicit LogFile(const std::string& content) {
    char tmpl[] = "/tmp/log-search-XXXXXX";
    // The name is removed right after this, and the file lives on until the descriptor is closed.
    fd_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
    // This leaves the file offset at the end, which does not matter: searchLog reads with pread
    // from position 0, so one file serves several searches.
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~LogFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

LogSearch run(const LogFile& f, LogQuery q, const SearchLimits& limits = {}) {
  auto m = makeMatcher(q);
  EXPECT_TRUE(m) << (m ? "" : m.error().message);
  auto r = searchLog(f.fd(), q, *m, limits);
  EXPECT_TRUE(r);
  return r ? *r : LogSearch{};
}

std::vector<std::uint64_t> lines(const LogSearch& s) {
  std::vector<std::uint64_t> out;
  for (const LogMatch& m : s.matches) out.push_back(m.line);
  return out;
}

const std::string kLog =
    "> ./vantrel --rate 5\n"                       // 0, the echo
    "\x1b[31mERROR\x1b[0m: probe 7 timed out\n"    // 1, colours
    "progress 10%\rprogress 100%\r\n"              // 2, rewritten; a bare CR at the end
    "warning: error budget low\n"                  // 3
    "\x1b]0;title with error\x07quiet line\n"      // 4, an OSC string is not shown
    "Error at 12:00\n"                             // 5
    "Process finished with error: exit status 2";  // the final line, no line feed

TEST(LogSearch, FindsVisibleTextAndKeepsTheLineAsLogged) {
  const LogFile f(kLog);
  struct Case {
    LogQuery q;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {{.text = "error"}, {1, 3, 5, 6}},
      {{.text = "error", .matchCase = true}, {3, 6}},
      {{.text = "ERROR:", .matchCase = true}, {1}},  // across the colour codes
      {{.text = "31m", .matchCase = true}, {}},      // the codes themselves are not text
      {{.text = "10%"}, {}},                         // overwritten by the carriage return
      {{.text = "progress 100%"}, {2}},
      {{.text = "title"}, {}},
      {{.text = "^(warning|error)\\b", .regex = true}, {1, 3, 5}},
      {{.text = "\\d\\d:\\d\\d$", .regex = true, .matchCase = true}, {5}},
      {{.text = "error", .from = 4}, {5, 6}},
  };
  for (const Case& c : cases) {
    LogSearch s = run(f, c.q);
    std::vector<std::uint64_t> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines(s), want) << c.q.text;
    EXPECT_EQ(s.cut, "") << c.q.text;
  }
  const LogSearch s = run(f, {.text = "probe 7"});
  ASSERT_EQ(s.matches.size(), 1u);
  EXPECT_EQ(s.matches[0].text, "\x1b[31mERROR\x1b[0m: probe 7 timed out");
  // Six lines end in a line feed; the seventh, the final line, is taken after the read loop.
  EXPECT_EQ(s.scanned, 7u);
}

TEST(LogSearch, StopsAtEachBoundAndSaysWhereToGoOn) {
  std::string log;
  for (int i = 0; i < 1000; ++i) log += "line " + std::to_string(i) + (i % 10 == 0 ? " hit\n" : "\n");
  const LogFile f(log);

  LogSearch s = run(f, {.text = "hit", .limit = 3});
  EXPECT_EQ(lines(s), (std::vector<std::uint64_t>{0, 10, 20}));
  EXPECT_EQ(s.cut, "matches");
  // The search ends at the fourth hit, not after the third, so next names a line that matches and
  // is not yet returned. With no fourth hit, cut would stay empty.
  EXPECT_EQ(s.next, 30u);
  // Going on from there finds the next ones.
  s = run(f, {.text = "hit", .from = s.next, .limit = 2});
  EXPECT_EQ(lines(s), (std::vector<std::uint64_t>{30, 40}));

  // The first match is kept whatever its size, so a search cut by bytes still moves forward.
  s = run(f, {.text = "hit"}, {.replyBytes = 30});
  EXPECT_EQ(lines(s), (std::vector<std::uint64_t>{0, 10}));  // 10 + 11 bytes; 11 more would pass 30
  EXPECT_EQ(s.cut, "bytes");
  EXPECT_EQ(s.next, 20u);

  s = run(f, {.text = "hit"}, {.time = std::chrono::milliseconds(-1)});
  EXPECT_EQ(s.cut, "time");
  EXPECT_EQ(s.next, 1u);
  EXPECT_EQ(s.scanned, 1u);

  // A line longer than the bound is looked at in its first bytes only.
  const LogFile longLine(std::string(5000, 'x') + "needle\nneedle\n");
  s = run(longLine, {.text = "needle"}, {.lineBytes = 4096});
  EXPECT_EQ(lines(s), (std::vector<std::uint64_t>{1}));
}

TEST(LogSearch, APatternThatCannotRunIsAnErrorAndAPathologicalOneIsFast) {
  const auto bad = makeMatcher({.text = "(unclosed", .regex = true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Not a valid regular expression: missing ): (unclosed");
  // Special characters of a plain query are plain.
  const LogFile f("a (unclosed [group\nb\nL'\xC3\xA9t\xC3\xA9 SUR\n");
  EXPECT_EQ(lines(run(f, {.text = "(unclosed [g"})), (std::vector<std::uint64_t>{0}));
  // Without case, beyond ASCII too.
  EXPECT_EQ(lines(run(f, {.text = "\xC3\x89T\xC3\x89 sur"})), (std::vector<std::uint64_t>{2}));

  std::string log;
  // The closing ! keeps the pattern from matching, and a backtracking engine would try
  // exponentially many ways to split the a's. The empty cut below shows that the whole log was
  // read within the time limit.
  for (int i = 0; i < 200; ++i) log += std::string(2000, 'a') + "!\n";
  const LogFile many(log);
  const auto start = std::chrono::steady_clock::now();
  const LogSearch s = run(many, {.text = "(a+)+$", .regex = true});
  EXPECT_TRUE(s.matches.empty());
  EXPECT_EQ(s.cut, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(LogSearch, ReplyShape) {
  LogSearch s;
  s.matches.push_back({3, "a <b>"});
  s.scanned = 9;
  EXPECT_EQ(logSearchJSON(s),
            R"({"matches":[{"line":3,"text":"a \u003cb\u003e"}],"scanned":9,"cut":null,"next":null})");
  // Both cut and next are null while cut is empty; once it is set, next goes out as a number.
  s.cut = "time";
  s.next = 4;
  EXPECT_EQ(logSearchJSON(s),
            R"({"matches":[{"line":3,"text":"a \u003cb\u003e"}],"scanned":9,"cut":"time","next":4})");
}

}  // namespace

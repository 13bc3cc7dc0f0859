#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// What f writes to descriptor fd.
template <class F>
std::string captured(int fd, F f) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  const int saved = ::dup(fd);
  ::dup2(pipeFds[1], fd);
  ::close(pipeFds[1]);
  f();
  ::dup2(saved, fd);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  return out;
}

TEST(Log, LinesCarryTheLocalTimeAndOneLineFeed) {
  const std::string out = captured(2, [] {
    logLine("first");
    logLine("second\n");
    logLine("");
  });
  EXPECT_THAT(out, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} first\n"
                                           "[0-9/]{10} [0-9:]{8} second\n"
                                           "[0-9/]{10} [0-9:]{8} \n"));
  EXPECT_EQ(captured(1, [] { consoleLine("Authentication is ENABLED"); }), "Authentication is ENABLED\n");
  EXPECT_THAT(localTimestamp(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST(Log, ControlCharactersCannotForgeLinesOrDriveATerminal) {
  // A board name with a line break, a terminal escape, a bell, a backspace,
  // a tab and DEL: only the final line feed stays a real one.
  const std::string out = captured(2, [] { logLine("a\nb\r\x1b[2Jc\a\b\td\x7f\x01\n"); });
  EXPECT_EQ(out.substr(20), "a\\nb\\r\\x1b[2Jc\\x07\\x08\\td\\x7f\\x01\n");
  // Bytes of UTF-8 text pass unchanged.
  EXPECT_EQ(captured(2, [] { logLine("\xc3\xa9t\xc3\xa9"); }).substr(20), "\xc3\xa9t\xc3\xa9\n");
}

}  // namespace

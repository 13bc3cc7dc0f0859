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

TEST(Log, C1AndBidiControlsAreEscaped) {
  struct Case {
    const char* message;
    const char* logged;
  } cases[] = {
      // U+009B is a CSI on its own; U+0080 and U+009F bound the C1 range.
      {"a\xc2\x9b"
       "31mb",
       "a\\u009b31mb"},
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      // Just past the range, U+00A0 and U+00A9 are printable.
      {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
      // Bidi overrides, embeddings, isolates and marks.
      {"user\xe2\x80\xae"
       "exe.txt",
       "user\\u202eexe.txt"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\\u200e\\u200f\\u202a\\u2066\\u2069"},
      // Next to them, ordinary punctuation stays: U+2010 (hyphen), U+202F
      // (narrow no-break space), U+2070 (superscript zero).
      {"\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xb0", "\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xb0"},
      // A sequence cut short at the end is no control.
      {"x\xc2", "x\xc2"},
      {"x\xe2\x80", "x\xe2\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captured(2, [&] { logLine(c.message); }).substr(20), std::string(c.logged) + "\n") << c.logged;
  }
}

}  // namespace

/*
 * Runs a table of .env texts through dotenvPassword and compares each result with the expected
 * optional.
 */
#include "base/dotenv.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Dotenv, Password) {
  struct Case {
    const char* contents;
    // nullopt means no line matched; an empty string means the last match had nothing after its
    // "=".
    std::optional<std::string> password;
  } cases[] = {
      {"", std::nullopt},
      {"OTHER=1\n", std::nullopt},
      {"AUTH_PASSWORD=secret", "secret"},
      {"AUTH_PASSWORD=one\nAUTH_PASSWORD=two\n", "two"},
      {"AUTH_PASSWORD=set\nAUTH_PASSWORD=\n", ""},
      {"AUTH_PASSWORD=crlf\r\nX=1\r\n", "crlf"},
      {"  AUTH_PASSWORD \t=  spaced \u00a0\n", "spaced"},
      {"AUTH_PASSWORD=a=b==\n", "a=b=="},
      {"AUTH_PASSWORD=\"quoted\" # not a comment\n", "\"quoted\" # not a comment"},
      {"AUTH_PASSWORD=kept\nAUTH_PASSWORD\n", "kept"},
      {"  # AUTH_PASSWORD=commented\n", std::nullopt},
      {"auth_password=lower\nexport AUTH_PASSWORD=exported\n", std::nullopt},
      {"\u3000AUTH_PASSWORD=\u2003wide\u2003\u3000", "wide"},
  };
  // EXPECT_EQ lets later cases run after a failure, and the streamed text shows which one failed.
  for (const auto& c : cases) EXPECT_EQ(dotenvPassword(c.contents), c.password) << c.contents;
}

}  // namespace

/*
 * Sets the global authPassword directly for each test and clears it at the end, so later tests
 * start with protection off.
 */
#include "auth/password.hpp"

#include <gtest/gtest.h>

#include "auth/auth.hpp"

namespace {

TEST(PasswordMatches, SameLengthAndSameBytesOnly) {
  authPassword = "secret";
  struct Case {
    const char* given;
    bool match;
  };
  // "secretsecret" wraps onto the secret byte for byte, so only the length term, 6 ^ 12 = 10,
  // rejects it.
  const Case cases[] = {
      {"secret", true}, {"Secret", false}, {"secret ", false},      {" secret", false},
      {"secre", false}, {"", false},       {"secretsecret", false}, {"secreu", false},
  };
  for (const auto& c : cases) EXPECT_EQ(passwordMatches(c.given), c.match) << '"' << c.given << '"';
  // The explicit length keeps the trailing zero byte, which a plain C string would lose.
  EXPECT_FALSE(passwordMatches(std::string_view("secret\0", 7)));
  authPassword.clear();
}

TEST(PasswordMatches, EmptyPasswordAcceptsOnlyTheEmptyText) {
  authPassword.clear();
  EXPECT_TRUE(passwordMatches(""));
  EXPECT_FALSE(passwordMatches("x"));
}

TEST(PasswordMatches, ComparesBytesNotCharacters) {
  authPassword = "pässwörd";
  EXPECT_TRUE(passwordMatches("pässwörd"));
  EXPECT_FALSE(passwordMatches("passwörd"));
  authPassword.clear();
}

}  // namespace

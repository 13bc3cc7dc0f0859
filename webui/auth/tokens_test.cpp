#include "auth/tokens.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TokenClock::time_point fakeNow;
TokenClock::time_point readFakeNow() { return fakeNow; }

// Every test starts with an empty table and a clock that only moves when
// told to, and puts the real clock back afterwards.
class TokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authTokens.clear();
    fakeNow = TokenClock::time_point{} + std::chrono::hours(1000);
    tokenNow = &readFakeNow;
  }
  void TearDown() override {
    tokenNow = &TokenClock::now;
    authTokens.clear();
  }
  static bool stored(const std::string& token) { return authTokens.count(token) == 1; }
};

TEST_F(TokensTest, TokensAreDistinct64LowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto token = generateToken();
    ASSERT_TRUE(token.ok()) << token.error().message;
    ASSERT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST_F(TokensTest, ExpiryIsOneDayAfterIssue) {
  storeToken("t");
  ASSERT_TRUE(stored("t"));
  EXPECT_EQ(authTokens["t"], fakeNow + std::chrono::seconds(86400));
}

// At the very instant of expiry the gate still admits the token while the
// login page already treats it as expired; one tick later both refuse it.
TEST_F(TokensTest, GateAndPageDifferExactlyAtTheExpiryInstant) {
  storeToken("t");
  const auto expiry = authTokens["t"];
  struct Case {
    TokenClock::duration offset;
    bool gate;
    bool page;
  };
  const Case cases[] = {
      {-std::chrono::hours(23), true, true},
      {-TokenClock::duration(1), true, true},
      {TokenClock::duration(0), true, false},
  };
  for (const auto& c : cases) {
    fakeNow = expiry + c.offset;
    EXPECT_EQ(pageAcceptsToken("t"), c.page) << c.offset.count();
    EXPECT_EQ(gateAdmitsToken("t"), c.gate) << c.offset.count();
    EXPECT_TRUE(stored("t"));
  }
}

TEST_F(TokensTest, OnlyTheGateRemovesAnExpiredToken) {
  storeToken("t");
  fakeNow = authTokens["t"] + TokenClock::duration(1);
  EXPECT_FALSE(pageAcceptsToken("t"));
  EXPECT_TRUE(stored("t")) << "the page must leave an expired token alone";
  EXPECT_FALSE(gateAdmitsToken("t"));
  EXPECT_FALSE(stored("t")) << "the gate removes what it finds expired";
  EXPECT_FALSE(gateAdmitsToken("t"));
  EXPECT_FALSE(pageAcceptsToken("t"));
}

TEST_F(TokensTest, UnknownAndEmptyTokensAreRefusedAndLeaveTheTableAlone) {
  storeToken("t");
  for (const char* token : {"", "u", "T", "t "}) {
    EXPECT_FALSE(gateAdmitsToken(token)) << token;
    EXPECT_FALSE(pageAcceptsToken(token)) << token;
  }
  EXPECT_EQ(authTokens.size(), 1u);
}

TEST_F(TokensTest, PurgeDropsOnlyExpiredTokens) {
  storeToken("old");
  fakeNow += std::chrono::hours(12);
  storeToken("young");
  fakeNow += std::chrono::hours(12);  // "old" is exactly at its expiry: still valid
  purgeExpiredTokens();
  EXPECT_TRUE(stored("old"));
  fakeNow += TokenClock::duration(1);
  purgeExpiredTokens();
  EXPECT_FALSE(stored("old"));
  EXPECT_TRUE(stored("young"));
  EXPECT_TRUE(gateAdmitsToken("young"));
}

}  // namespace

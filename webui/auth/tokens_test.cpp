/*
 * Checks the form of generated tokens and the expiry rules of the store. The fixture pairs a fresh
 * store with a fake clock, and the tests place that clock just before, at or after an expiry, then
 * compare what the gate, the page and the purge do. expiryOf shows whether an entry is still in
 * the table without changing it.
 */
#include "auth/tokens.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/fake_token_clock.hpp"

namespace {

// Every test has a store of its own, on a clock that only moves when told to.
class TokensTest : public ::testing::Test {
 protected:
  TokenStore store;
  // Declared after store because it is built from it, and members are initialised in order of
  // declaration.
  FakeTokenClock clock{store};
  bool stored(const std::string& token) const { return store.expiryOf(token).has_value(); }
  TokenClock::time_point expiry(const std::string& token) const { return store.expiryOf(token).value(); }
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
  store.store("t");
  ASSERT_TRUE(stored("t"));
  // Exact equality holds only because the clock stands still between storing and checking.
  EXPECT_EQ(expiry("t"), clock.now() + std::chrono::seconds(86400));
}

// At the very instant of expiry the gate still admits the token while the
// login page already treats it as expired; one tick later both refuse it.
TEST_F(TokensTest, GateAndPageDifferExactlyAtTheExpiryInstant) {
  store.store("t");
  const auto expires = expiry("t");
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
  // One token serves every case, which works because no offset lies past the expiry, so the gate
  // never erases it.
  for (const auto& c : cases) {
    clock.set(expires + c.offset);
    EXPECT_EQ(store.pageAccepts("t"), c.page) << c.offset.count();
    EXPECT_EQ(store.gateAdmits("t"), c.gate) << c.offset.count();
    EXPECT_TRUE(stored("t"));
  }
}

TEST_F(TokensTest, OnlyTheGateRemovesAnExpiredToken) {
  store.store("t");
  // One tick past the expiry is the first instant at which the gate refuses.
  clock.set(expiry("t") + TokenClock::duration(1));
  EXPECT_FALSE(store.pageAccepts("t"));
  EXPECT_TRUE(stored("t")) << "the page must leave an expired token alone";
  EXPECT_FALSE(store.gateAdmits("t"));
  EXPECT_FALSE(stored("t")) << "the gate removes what it finds expired";
  // The entry is gone by now, so this refusal comes from the failed lookup and not from the expiry
  // comparison.
  EXPECT_FALSE(store.gateAdmits("t"));
  EXPECT_FALSE(store.pageAccepts("t"));
}

TEST_F(TokensTest, UnknownAndEmptyTokensAreRefusedAndLeaveTheTableAlone) {
  store.store("t");
  // Near misses of "t": the match is exact, so case and a trailing space count.
  for (const char* token : {"", "u", "T", "t "}) {
    EXPECT_FALSE(store.gateAdmits(token)) << token;
    EXPECT_FALSE(store.pageAccepts(token)) << token;
  }
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(TokensTest, PurgeDropsOnlyExpiredTokens) {
  store.store("old");
  clock.advance(std::chrono::hours(12));
  store.store("young");
  clock.advance(std::chrono::hours(12));  // "old" is exactly at its expiry: still valid
  store.purgeExpired();
  EXPECT_TRUE(stored("old"));
  // Now 24 hours and one tick after the start: "old" is one tick past its expiry, while "young",
  // stored at 12 hours, lasts until 36.
  clock.advance(TokenClock::duration(1));
  store.purgeExpired();
  EXPECT_FALSE(stored("old"));
  EXPECT_TRUE(stored("young"));
  EXPECT_TRUE(store.gateAdmits("young"));
}

}  // namespace

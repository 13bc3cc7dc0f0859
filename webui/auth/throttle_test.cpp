// The failed-login window with a clock the test moves.
#include "auth/throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

void fail(LoginThrottle& t, const std::string& client, Clock::time_point now) {
  ASSERT_EQ(t.begin(client, now), 0) << client;
  t.finish(client, false, now);
}

TEST(LoginThrottle, TenFailuresLockUntilTheOldestLeavesTheWindow) {
  LoginThrottle t;
  const Clock::time_point t0{};
  for (int i = 0; i < 10; ++i) fail(t, "a", t0 + i * 10s);
  // Ten within the window: locked until the first is ten minutes old.
  EXPECT_EQ(t.begin("a", t0 + 91s), 509);
  EXPECT_EQ(t.begin("a", t0 + 599s + 500ms), 1);
  EXPECT_EQ(t.begin("b", t0 + 91s), 0) << "another address is not held";
  t.finish("b", true, t0 + 91s);
  // Then one more try; failing it locks again until the second has aged.
  fail(t, "a", t0 + 600s);
  EXPECT_EQ(t.begin("a", t0 + 600s), 10);
  // A right password forgets the failures.
  EXPECT_EQ(t.begin("a", t0 + 610s), 0);
  t.finish("a", true, t0 + 610s);
  EXPECT_EQ(t.begin("a", t0 + 611s), 0);
}

TEST(LoginThrottle, AttemptsUnderWayCountUntilTheyEnd) {
  LoginThrottle t;
  const Clock::time_point t0{};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(t.begin("a", t0), 0) << i;
  EXPECT_EQ(t.begin("a", t0), 1) << "the eleventh at once is refused";
  for (int i = 0; i < 10; ++i) t.finish("a", false, t0);
  EXPECT_EQ(t.begin("a", t0 + 1s), 599);
}

TEST(LoginThrottle, IPv6CountsByItsNetwork) {
  struct Case {
    const char* client;
    const char* key;
  } cases[] = {
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"192.0.2.7", "192.0.2.7"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(throttleKey(c.client), c.key) << c.client;

  LoginThrottle t;
  const Clock::time_point t0{};
  for (int i = 0; i < 10; ++i) fail(t, "2001:db8:1:2::" + std::to_string(i + 1), t0);
  EXPECT_GT(t.begin("2001:db8:1:2:ffff::9", t0), 0);
  EXPECT_EQ(t.begin("2001:db8:1:3::1", t0), 0);
}

TEST(LoginThrottle, CeilingOverAllClientsDelaysFailuresOnly) {
  LoginThrottle t(10, 600s, 65536, 100, 2s);
  const Clock::time_point t0{};
  for (int i = 0; i < 100; ++i) {
    const std::string client = "198.51.100." + std::to_string(i);
    ASSERT_EQ(t.begin(client, t0), 0);
    EXPECT_EQ(t.finish(client, false, t0), 0s) << i;
  }
  ASSERT_EQ(t.begin("203.0.113.1", t0), 0);
  EXPECT_EQ(t.finish("203.0.113.1", false, t0), 2s);
  // The operator from an address of its own: neither refused nor delayed.
  ASSERT_EQ(t.begin("203.0.113.2", t0), 0);
  EXPECT_EQ(t.finish("203.0.113.2", true, t0), 0s);
  // Ten minutes on, the old failures no longer count.
  ASSERT_EQ(t.begin("203.0.113.3", t0 + 601s), 0);
  EXPECT_EQ(t.finish("203.0.113.3", false, t0 + 601s), 0s);
}

TEST(LoginThrottle, OldFailuresAndManyAddressesDoNotPileUp) {
  LoginThrottle t(10, 600s, 100);
  const Clock::time_point t0{};
  for (int i = 0; i < 9; ++i) fail(t, "slow", t0 + i * 100s);
  EXPECT_EQ(t.begin("slow", t0 + 1000s), 0);  // never ten within ten minutes
  t.finish("slow", false, t0 + 1000s);
  for (int i = 0; i < 1000; ++i) fail(t, "addr" + std::to_string(i), t0 + 2000s);
  EXPECT_LE(t.clients(), 100u);
}

}  // namespace

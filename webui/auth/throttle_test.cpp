// The failed-login window with a clock the test moves.
#include "auth/throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottle, TenFailuresLockUntilTheOldestLeavesTheWindow) {
  LoginThrottle t;
  const Clock::time_point t0{};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(t.retryAfter("a", t0 + i * 10s), 0) << i;
    t.recordFailure("a", t0 + i * 10s);
  }
  EXPECT_EQ(t.retryAfter("a", t0 + 90s), 0);
  t.recordFailure("a", t0 + 90s);
  // Ten within the window: locked until the first is ten minutes old.
  EXPECT_EQ(t.retryAfter("a", t0 + 91s), 509);
  EXPECT_EQ(t.retryAfter("a", t0 + 599s + 500ms), 1);
  EXPECT_EQ(t.retryAfter("b", t0 + 91s), 0) << "another address is not held";
  // Then one more try; failing it locks again until the second has aged.
  EXPECT_EQ(t.retryAfter("a", t0 + 600s), 0);
  t.recordFailure("a", t0 + 600s);
  EXPECT_EQ(t.retryAfter("a", t0 + 600s), 10);
  // A right password forgets the failures.
  t.recordSuccess("a");
  EXPECT_EQ(t.retryAfter("a", t0 + 601s), 0);
}

TEST(LoginThrottle, OldFailuresAndManyAddressesDoNotPileUp) {
  LoginThrottle t(10, 600s, 100);
  const Clock::time_point t0{};
  for (int i = 0; i < 9; ++i) t.recordFailure("slow", t0 + i * 100s);
  EXPECT_EQ(t.retryAfter("slow", t0 + 1000s), 0);  // never ten within ten minutes
  for (int i = 0; i < 1000; ++i) t.recordFailure("addr" + std::to_string(i), t0 + 2000s);
  EXPECT_LE(t.clients(), 100u);
}
}  // namespace

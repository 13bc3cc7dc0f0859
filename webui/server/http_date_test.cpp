/*
 * Checks exact output for two instants, that three layouts of one date parse to the same value,
 * and that near misses are refused.
 */
#include "server/http_date.hpp"

#include <gtest/gtest.h>

namespace {

constexpr std::time_t nov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, FormatsImfFixdate) {
  char buf[32];
  EXPECT_EQ(formatHttpDate(nov6, buf), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0, buf), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ParsesTheThreeFormsAndRejectsOthers) {
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), nov6);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), nov6);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), nov6);
  // Among these are a date without its zone and a complete date with trailing text.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT junk",
                          "1994-11-06T08:49:37Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseHttpDate(bad).has_value());
  }
}

}  // namespace

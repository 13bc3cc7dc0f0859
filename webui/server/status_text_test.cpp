/*
 * Checks the phrases of three known statuses and that 599 gives an empty string.
 */
#include "server/status_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(statusText(302), "Found");
  EXPECT_EQ(statusText(301), "Moved Permanently");
  EXPECT_EQ(statusText(416), "Range Not Satisfiable");
  EXPECT_EQ(statusText(599), "");
}

}  // namespace

#include "fleet/ticker.hpp"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;

TEST(Ticker, KeepsTheGridAndHoldsOneTick) {
  struct Step {
    int cycleEnded;  // seconds since the ticker's start
    int nextStart;
    long long consumed;
  };
  // One ticker's life: short cycles wait for the grid; an overrun starts the
  // next cycle at once, and the ticks it spanned are dropped.
  const Step steps[] = {
      {0, 30, 1},     // the first tick
      {31, 60, 2},    // a 1 s cycle waits for the next grid point
      {95, 95, 3},    // overran the tick at 90, held: starts at once
      {100, 120, 4},  // back on the grid
      {200, 200, 6},  // the ticks at 150 and 180 fell due: one held, one dropped
      {201, 210, 7},  // on the grid again
      {240, 240, 8},  // ending exactly on a tick takes it at once
  };
  long long consumed = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(nextCycleStart(seconds(s.cycleEnded), seconds(30), consumed), seconds(s.nextStart))
        << s.cycleEnded;
    EXPECT_EQ(consumed, s.consumed) << s.cycleEnded;
  }
}

}  // namespace

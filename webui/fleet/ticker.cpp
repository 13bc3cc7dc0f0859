/*
 * Picks the next start of a periodic cycle: the coming grid point, or now once that point is
 * reached.
 */
#include "fleet/ticker.hpp"

std::chrono::nanoseconds nextCycleStart(std::chrono::nanoseconds now, std::chrono::nanoseconds period,
                                        long long& consumed) {
  const std::chrono::nanoseconds next = period * (consumed + 1);
  if (now < next) {
    consumed += 1;
    return next;
  }
  // At 200 s with a 30 s period this gives 6, so the next tick is 210 s.
  consumed = now / period;
  return now;
}

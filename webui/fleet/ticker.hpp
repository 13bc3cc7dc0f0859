#pragma once
// The schedule of a periodic ticker that holds at most one pending tick.
#include <chrono>

// Given the time since the ticker's start at which the last cycle ended and
// the number of ticks consumed so far, returns when the next cycle starts
// (also since the ticker's start) and updates consumed. Ticks keep to the
// grid of period; after an overrun the one held tick starts the next cycle
// at once and the other ticks that fell due meanwhile are dropped.
std::chrono::nanoseconds nextCycleStart(std::chrono::nanoseconds now, std::chrono::nanoseconds period,
                                        long long& consumed);

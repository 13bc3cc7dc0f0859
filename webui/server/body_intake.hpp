#pragma once
// The body of a request whose head is complete, taken before a worker runs
// it: read ahead and decoded when the plan says Buffer, left for the handler
// otherwise.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "server/connection.hpp"
#include "server/router.hpp"
#include "server/server_limits.hpp"

// Decoded body bytes read ahead at most; a longer body, or one declared
// longer, is streamed to its handler instead.
inline constexpr std::size_t kLoopBodyLimit = 1 << 20;

enum class Intake {
  Ready,    // a worker may take the request now
  Waiting,  // more body bytes are needed first
};

// Plans the body (once per request) and takes in what c.in holds of it.
// May send "100 Continue" for a body it is about to wait for.
Intake takeBody(Connection& c, const Router& router);

// After takeBody said Ready: the handler will find body bytes still on the
// socket, and its worker may wait for them.
bool bodyLeftOnSocket(const Connection& c);

// True when a body that has brought `bytes` within `elapsed` has fallen
// behind the minimum rate by more than the grace period.
bool bodyTooSlow(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed, const ServerLimits& limits);

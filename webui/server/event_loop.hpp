#pragma once
// The event loop: owns every connection that is idle between requests or
// still sending its request head (or a small body), with no thread for
// any of them. The threads of a bounded pool take turns waiting on it; the
// one that a complete request wakes serves it synchronously, then gives the
// connection back.
#include "base/result.hpp"
#include "server/router.hpp"
#include "server/server_limits.hpp"

// Serves the listening socket until accepting fails for good; returns that
// failure. openFiles is the open-files limit in force.
Error runEventLoop(int listener, unsigned short port, const Router& router, const ServerLimits& limits,
                   std::size_t openFiles);

#pragma once
// HTTP/1.1 on Boost.Beast, synchronous: an accept loop, one thread per
// connection (small stack), keep-alive, bodies read on demand.
#include <string>

#include "base/result.hpp"
#include "server/router.hpp"

// Serves on 0.0.0.0:port until the listener fails; returns that failure.
Error serveHTTP(unsigned short port, const Router& router);

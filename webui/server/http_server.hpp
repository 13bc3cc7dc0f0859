#pragma once
// HTTP/1.1 on every local address: an event loop holds connections that
// are idle or still sending a head; a bounded pool of workers serves
// complete requests with synchronous handler code.
#include "base/result.hpp"
#include "server/tls.hpp"
#include "server/router.hpp"
#include "server/server_limits.hpp"

// Serves on [::]:port (IPv4 too) until the listener fails; returns that
// failure. Raises the soft open-files limit to the hard one first. With a
// TLS context every connection speaks TLS, and plain HTTP is redirected.
Error serveHTTP(unsigned short port, const Router& router, const ServerLimits& limits = {},
                SSL_CTX* tls = nullptr);

#pragma once
#include <string>

#include "server/request.hpp"

// Who sent a request: the peer address; when the peer is a loopback address
// (a reverse proxy on this machine), the last X-Forwarded-For entry, the one
// that proxy appended.
std::string clientAddress(const Request& request);

#pragma once
// The listening socket: every local address, IPv6 included (one dual-stack
// socket), IPv4 alone where the host has no IPv6.
#include <sys/socket.h>

#include <string>

#include "base/result.hpp"

// A non-blocking listening socket on the port. The failure's text is the
// fatal listener line ("listen tcp :3334: bind: ...").
Result<int> openListener(unsigned short port);

// The client's address as text: "127.0.0.1", "::1"; an IPv4-mapped IPv6
// address in its plain IPv4 form.
std::string peerText(const sockaddr_storage& addr);

// Raises the soft open-files limit to the hard one and returns the limit
// in force.
std::size_t raiseOpenFilesLimit();

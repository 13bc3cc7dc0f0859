#pragma once
// What the parts of the harness share; tests include harness.hpp instead.
#include <chrono>
#include <string>

namespace harness {

using Clock = std::chrono::steady_clock;

inline constexpr unsigned short serverPort = 3334;

// what + ": " + the text of errno.
std::string sysError(const std::string& what);
// The whole file; "" when it cannot be read.
std::string readWhole(const std::string& path);
// mkdir -p; a failure fails the test.
void makeDirs(const std::string& path);
// Removes a tree even where a test took permissions away.
void removeTree(const std::string& path);
// A connected TCP socket, or -1 with errno set. host and source: IPv4 or IPv6
// literals; source may be empty.
int connectTo(unsigned short port, const std::string& host = "127.0.0.1", const std::string& source = "");

}  // namespace harness

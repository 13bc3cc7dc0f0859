#pragma once
// Black-box test harness: a temporary project directory, the real server
// binary started in it (each test process runs in a private network
// namespace, see tests/netns-run), and a raw HTTP/1.1 client over a socket.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness/checks.hpp"
#include "harness/client.hpp"
#include "harness/project.hpp"
#include "harness/server.hpp"

namespace harness {

// Polls until pred() is true or the timeout passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A test with a fresh project p: the test prepares it, then starts the server
// in it. The server ends before the project is removed.
class ServerTest : public ::testing::Test {
 protected:
  Project p;
  Server& startServer(bool waitReady = true) { return server_.emplace(p, waitReady); }
  Server& startServer(bool waitReady, const std::vector<std::string>& environment) {
    return server_.emplace(p, waitReady, environment);
  }

 private:
  std::optional<Server> server_;
};

}  // namespace harness

#include "server/client_address.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ClientAddress, ClientAddressTrustsForwardingOnlyFromLoopback) {
  struct Case {
    const char* peer;
    std::vector<const char*> forwardedFor;
    const char* want;
  } cases[] = {
      {"192.0.2.7", {}, "192.0.2.7"},
      {"192.0.2.7", {"10.9.9.9"}, "192.0.2.7"},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      {"127.0.0.1", {"1.1.1.1, 2.2.2.2", " 203.0.113.5 "}, "203.0.113.5"},
      {"::1", {"forged, 2001:db8::1"}, "2001:db8::1"},
      {"127.0.0.1", {" "}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Request r;
    r.peerAddress = c.peer;
    for (const char* v : c.forwardedFor) r.headers.add("X-Forwarded-For", v);
    EXPECT_EQ(clientAddress(r), c.want) << c.peer;
  }
}

}  // namespace

/*
 * Checks the trusted-proxy rules on requests that carry just a peer address and headers. A test
 * that needs proxies keeps a Trusting object in scope, which fills the global trustedProxies for
 * that long, so such tests must not run at the same time in one process.
 */
#include "server/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sets the trusted proxies for one test and clears them after.
struct Trusting {
  explicit Trusting(std::string_view list) { trustedProxies = parseAddressBlocks(list); }
  ~Trusting() { trustedProxies.clear(); }
};

Request from(const char* peer, const std::vector<std::pair<const char*, const char*>>& headers = {}) {
  Request r;
  r.peerAddress = peer;
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

TEST(ClientAddress, NobodyIsTrustedWithoutTheList) {
  // Loopback gets no special standing: with the list empty, its headers are ignored like those of
  // the other peers.
  for (const char* peer : {"127.0.0.1", "::1", "192.0.2.7"}) {
    const Request r = from(peer, {{"X-Forwarded-For", "203.0.113.5"},
                                  {"X-Forwarded-Host", "panel.lab"},
                                  {"X-Forwarded-Proto", "https"}});
    EXPECT_EQ(clientAddress(r), peer);
    EXPECT_EQ(forwardedHost(r), "");
    EXPECT_EQ(forwardedProto(r), "");
  }
}

TEST(ClientAddress, RightMostEntryThatIsNoTrustedProxy) {
  const Trusting t("127.0.0.1, 10.0.0.0/8 ,2001:db8:1::/48");
  struct Case {
    const char* peer;
    std::vector<const char*> forwardedFor;
    const char* want;
  } cases[] = {
      // Not a proxy of ours: its headers are the client's own words.
      {"192.0.2.7", {"10.9.9.9"}, "192.0.2.7"},
      {"127.0.0.2", {"203.0.113.5"}, "127.0.0.2"},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      // A forged entry to the left of what the proxy appended changes nothing.
      {"127.0.0.1", {"1.1.1.1, 2.2.2.2", " 203.0.113.5 "}, "203.0.113.5"},
      // A chain of our own proxies is walked through.
      {"127.0.0.1", {"198.51.100.4, 10.1.2.3", "10.200.0.1"}, "198.51.100.4"},
      {"2001:db8:1:ff::9", {"2001:DB8:2::1"}, "2001:db8:2::1"},
      {"127.0.0.1", {"::ffff:203.0.113.8"}, "203.0.113.8"},
      // Garbage stops the walk at the last address believed.
      {"127.0.0.1", {"203.0.113.5, forged"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.5, 203.0.113.6:4711, 10.0.0.1"}, "10.0.0.1"},
      {"127.0.0.1", {" ", "203.0.113.5,,"}, "203.0.113.5"},
      // Only trusted addresses: the left-most of them.
      {"127.0.0.1", {"10.0.0.1"}, "10.0.0.1"},
  };
  // Each forwardedFor element becomes a header field of its own, so a row with two elements also
  // checks that fields are joined in order.
  for (const Case& c : cases) {
    Request r = from(c.peer);
    for (const char* v : c.forwardedFor) r.headers.add("X-Forwarded-For", v);
    EXPECT_EQ(clientAddress(r), c.want) << c.peer << " " << (c.forwardedFor.empty() ? "" : c.forwardedFor[0]);
  }
  // Only the first entry counts, so "inner" is dropped. The host keeps its case and port, while
  // the scheme is lower-cased.
  const Request proxied =
      from("10.3.3.3", {{"X-Forwarded-Host", "Panel.lab:8443, inner"}, {"X-Forwarded-Proto", "HTTPS"}});
  EXPECT_EQ(forwardedHost(proxied), "Panel.lab:8443");
  EXPECT_EQ(forwardedProto(proxied), "https");
  EXPECT_EQ(forwardedHost(from("10.3.3.3")), "");
}

TEST(ClientAddress, ParsesAddressesAndBlocks) {
  std::vector<std::string> rejected;
  const auto blocks = parseAddressBlocks(
      " 192.0.2.1, 10.1.2.3/8,::1 , 2001:db8::/32, fe80::/129, 10.0.0.0/33, 10.0.0.0/, host.example, "
      "1.2.3.4/x,, "
      "0.0.0.0/0",
      &rejected);
  EXPECT_EQ(blocks.size(), 5u);
  EXPECT_EQ(rejected, (std::vector<std::string>{"fe80::/129", "10.0.0.0/33", "10.0.0.0/", "host.example",
                                                "1.2.3.4/x"}));
  struct Case {
    const char* list;
    const char* peer;
    bool trusted;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"10.1.2.3/8", "10.255.0.1", true},
      {"10.1.2.3/8", "11.0.0.1", false},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::1", "127.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
  };
  for (const Case& c : cases) {
    // Built and destroyed once per row, so no row sees the list of the one before.
    const Trusting t(c.list);
    EXPECT_EQ(fromTrustedProxy(from(c.peer)), c.trusted) << c.list << " " << c.peer;
  }
}

}  // namespace

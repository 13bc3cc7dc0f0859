// Reverse proxies: X-Forwarded-For, -Host and -Proto count only from the
// peers named in TRUSTED_PROXIES, and then only as far as they vouch.
#include <gtest/gtest.h>

#include <string>

#include "harness/harness.hpp"

using namespace harness;

namespace {

constexpr std::string_view kWrong = R"({"password":"guess"})";
constexpr std::string_view kRight = R"({"password":"right"})";

// One login from the local address source with these further header lines.
Response loginFrom(const std::string& source, std::string_view body, std::string_view extra) {
  Connection c("127.0.0.1", source);
  c.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:3334\r\nContent-Type: application/json\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body));
  return c.read();
}

std::string forwardedFor(std::string_view list) { return "X-Forwarded-For: " + std::string(list) + "\r\n"; }

// A write as a browser behind a TLS proxy sends it: the origin is the
// proxy's public name, which only the proxy's headers vouch for.
Response proxiedWriteFrom(const std::string& source) {
  Connection c("127.0.0.1", source);
  c.send(
      "POST /api/logout HTTP/1.1\r\nHost: 127.0.0.1:3334\r\nOrigin: https://panel.lab.example\r\n"
      "X-Forwarded-Host: panel.lab.example\r\nX-Forwarded-Proto: https\r\nContent-Length: 0\r\n\r\n");
  return c.read();
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(TrustedProxies, WithoutTheKeyNoPeerIsBelieved) {
  Project p;
  p.write(".env", "AUTH_PASSWORD=right\n");
  Server s(p);
  // A local process that names a new address each time is still one client.
  for (int i = 0; i < 10; ++i) {
    const Response r = loginFrom("127.0.0.1", kWrong, forwardedFor("203.0.113." + std::to_string(i)));
    ASSERT_EQ(r.status, 401) << i << "\n" << r.raw;
  }
  EXPECT_EQ(loginFrom("127.0.0.1", kRight, forwardedFor("198.51.100.77")).status, 429);
  EXPECT_TRUE(waitFor([&] { return countOf(s.err(), "Failed login from 127.0.0.1\n") == 10; })) << s.err();
  EXPECT_EQ(s.err().find("203.0.113."), std::string::npos) << s.err();
  // Nor do its proxy headers make another origin its own.
  EXPECT_EQ(proxiedWriteFrom("127.0.0.1").status, 403);
}

TEST(TrustedProxies, OnlyListedPeersAreBelievedAndOnlyAsFarAsTheyVouch) {
  Project p;
  p.write(".env", "AUTH_PASSWORD=right\nTRUSTED_PROXIES = 127.0.0.1, 10.0.0.0/8 ,::1, proxy.lab\n");
  Server s(p);
  EXPECT_TRUE(waitFor([&] {
    return s.err().find(
               "Warning: TRUSTED_PROXIES: \"proxy.lab\" is not an address or address block; ignored\n") !=
           std::string::npos;
  })) << s.err();

  // The address the proxy appended counts, not what its client wrote before
  // it; a chain of our own proxies is walked back to the client.
  const char* chains[] = {"198.51.100.1, 203.0.113.7", "203.0.113.7, 10.1.1.1",
                          "203.0.113.7, 10.2.2.2, 10.1.1.1"};
  for (int i = 0; i < 10; ++i) {
    const Response r = loginFrom("127.0.0.1", kWrong, forwardedFor(chains[i % 3]));
    ASSERT_EQ(r.status, 401) << i << "\n" << r.raw;
  }
  EXPECT_EQ(loginFrom("127.0.0.1", kRight, forwardedFor("203.0.113.7")).status, 429);
  EXPECT_EQ(countOf(s.err(), "Failed login from 203.0.113.7\n"), 10) << s.err();
  EXPECT_EQ(loginFrom("127.0.0.1", kRight, forwardedFor("198.51.100.1")).status, 200);
  // Without the header, the proxy itself is the client.
  EXPECT_EQ(loginFrom("127.0.0.1", kRight, "").status, 200);

  // 127.0.0.2 is loopback but not listed: its headers are its own words.
  for (int i = 0; i < 10; ++i) {
    const Response r = loginFrom("127.0.0.2", kWrong, forwardedFor("192.0.2." + std::to_string(i)));
    ASSERT_EQ(r.status, 401) << i << "\n" << r.raw;
  }
  EXPECT_EQ(loginFrom("127.0.0.2", kRight, forwardedFor("192.0.2.200")).status, 429);
  EXPECT_EQ(countOf(s.err(), "Failed login from 127.0.0.2\n"), 10) << s.err();

  // The name and scheme the browser used count from a listed proxy alone.
  const Response proxied = proxiedWriteFrom("127.0.0.1");
  EXPECT_EQ(proxied.status, 401) << proxied.raw;  // past the origin check, at the gate
  EXPECT_EQ(proxiedWriteFrom("127.0.0.2").status, 403);
}

}  // namespace

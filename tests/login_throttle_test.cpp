// Guessing the password: ten failures from one address within ten minutes
// lock that address out of the login endpoint, the right password included;
// each failure is logged with the address, never with what was tried.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "harness/harness.hpp"

using namespace harness;

namespace {

constexpr std::string_view kWrong = R"({"password":"guess-123"})";
constexpr std::string_view kRight = R"({"password":"right"})";

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

void expectLockedOut(const Response& r) {
  EXPECT_EQ(r.status, 429) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const int wait = std::atoi(r.header("Retry-After").c_str());
  EXPECT_GT(wait, 500) << r.raw;
  EXPECT_LE(wait, 600) << r.raw;
  EXPECT_EQ(r.body, "{\"error\":\"Too many failed logins; try again in " + r.header("Retry-After") + " s\"}\n");
  EXPECT_FALSE(r.has("Set-Cookie"));
}

TEST(LoginThrottle, TenFailuresLockTheAddressOut) {
  Project p;
  p.write(".env", "AUTH_PASSWORD=right\nTRUSTED_PROXIES=127.0.0.1\n");
  Server s(p);
  // Keep-alive, as a guesser would: the connection changes nothing.
  Connection c;
  for (int i = 0; i < 10; ++i) {
    c.send("POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(kWrong.size()) +
           "\r\n\r\n" + std::string(kWrong));
    const Response r = c.read();
    ASSERT_EQ(r.status, 401) << i << "\n" << r.raw;
  }
  expectLockedOut(post("/api/login", kWrong));
  expectLockedOut(post("/api/login", kRight));
  // Sessions and the rest of the panel are untouched; only logging in waits.
  EXPECT_EQ(get("/api/login").status, 405);

  ASSERT_TRUE(waitFor([&] { return countOf(s.err(), "Failed login from 127.0.0.1\n") == 10; })) << s.err();
  EXPECT_EQ(s.err().find("guess-123"), std::string::npos) << s.err();
  EXPECT_EQ(s.err().find("right"), std::string::npos) << s.err();

  // Another client behind the trusted proxy is its own address.
  const Response other = post("/api/login", kRight, "application/json", "X-Forwarded-For: 203.0.113.9\r\n");
  EXPECT_EQ(other.status, 200) << other.raw;
}

TEST(LoginThrottle, ForwardedForIsTrustedOnlyFromTrustedProxies) {
  Project p;
  p.write(".env", "AUTH_PASSWORD=right\nTRUSTED_PROXIES=127.0.0.1\n");
  Server s(p);
  // Behind a proxy: the address it appended last, not what the client sent.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(post("/api/login", kWrong, "application/json", "X-Forwarded-For: 198.51.100.1, 203.0.113.7\r\n").status,
              401);
  }
  expectLockedOut(post("/api/login", kRight, "application/json", "X-Forwarded-For: 203.0.113.7\r\n"));
  EXPECT_EQ(post("/api/login", kRight, "application/json", "X-Forwarded-For: 198.51.100.1\r\n").status, 200);
  EXPECT_EQ(countOf(s.err(), "Failed login from 203.0.113.7\n"), 10) << s.err();

  // A client on the network (an address of this namespace that is not a
  // trusted proxy) cannot pick its address with the header.
  ASSERT_EQ(std::system("ip addr add 192.0.2.10/32 dev lo"), 0);
  const auto fromNetwork = [](std::string_view body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3334);
    ::inet_pton(AF_INET, "192.0.2.10", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "POST /api/login HTTP/1.1\r\nHost: 192.0.2.10:3334\r\nX-Forwarded-For: 10.0.0." +
                            std::to_string(::rand() % 200) + "\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    EXPECT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
  };
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(fromNetwork(kWrong).starts_with("HTTP/1.1 401")) << i;
  const std::string locked = fromNetwork(kRight);
  EXPECT_TRUE(locked.starts_with("HTTP/1.1 429")) << locked;
  EXPECT_EQ(countOf(s.err(), "Failed login from 192.0.2.10\n"), 10) << s.err();
}

}  // namespace

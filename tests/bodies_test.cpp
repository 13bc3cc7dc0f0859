// Request bodies and logins against clients that send them slowly, in
// parallel, or not at all: bodies are read whole before a worker takes the
// request, a refused request is answered at once, logins are counted before
// they are checked, and guessing from many addresses slows down without
// ever locking out the operator.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.hpp"

using namespace harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kRight = R"({"password":"right"})";
constexpr std::string_view kWrong = R"({"password":"guess-123"})";

// As configured in the short-deadline build.
constexpr auto kDeadline = 1500ms;
constexpr int kPerAddress = 16;
constexpr int kBodyWorkersPerAddress = 4;

int threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// True once the server has ended the connection; drops what arrives before.
bool ended(const Connection& c, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

void sendQuietly(const Connection& c, std::string_view bytes) {
  [[maybe_unused]] const auto sent = ::send(c.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string loginHead(std::string_view extra = "") {
  return "POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + std::string(extra) +
         "Transfer-Encoding: chunked\r\n\r\n";
}

std::string chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

std::string sessionCookie(const Response& login) {
  const std::string c = login.header("Set-Cookie");
  return c.substr(0, c.find(';'));
}

// The page a browser of another address asks for, answered promptly.
void expectLoginPagePrompt(std::string_view from) {
  const auto start = Clock::now();
  Connection c("127.0.0.1", std::string(from));
  c.send("GET /login HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read().status, 200);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Bodies, TrickledBodiesHoldNoWorkerAndAreCut) {
  Project p{WEBUI_SHORT_SERVER_BIN};
  p.write(".env", "AUTH_PASSWORD=right\n");
  Server s(p);
  const std::string cookie = sessionCookie(post("/api/login", kRight));
  ASSERT_FALSE(cookie.empty());

  // Two addresses, each up to its connection cap, with every kind of body
  // that is read ahead: chunked logins and saves of a session holder with a
  // large declared length.
  std::vector<std::unique_ptr<Connection>> slow;
  for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
    for (int i = 0; i < kPerAddress - 1; ++i) {
      auto c = std::make_unique<Connection>("127.0.0.1", from);
      if (i % 2 == 0) {
        c->send(loginHead() + "14\r\n{\"pass");
      } else {
        c->send("POST /api/config HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
                "\r\nContent-Length: 900000\r\n\r\n{\"a\":");
      }
      slow.push_back(std::move(c));
    }
  }
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(kDeadline / 5);
    for (const auto& c : slow) sendQuietly(*c, " ");
    expectLoginPagePrompt("127.0.0.2");
    EXPECT_LE(threadCount(s.pid()), 16) << "round " << round;
  }
  // Far below the minimum rate: cut, and nothing was saved.
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(ended(*slow[i], 3 * kDeadline)) << i;
  EXPECT_FALSE(p.exists("vantrel_tui_config.json"));

  // A body that comes at a fair pace in pieces, after the client asked for
  // leave to send it, is read whole and served.
  Connection fair;
  fair.send(loginHead("Expect: 100-continue\r\n"));
  EXPECT_EQ(fair.read().status, 100);
  fair.send(chunk(kRight.substr(0, 8)));
  std::this_thread::sleep_for(200ms);
  fair.send(chunk(kRight.substr(8)) + "0\r\n\r\n");
  EXPECT_EQ(fair.read().status, 200);
}

TEST(Bodies, StreamedBodiesAreHeldToAShareOfTheWorkers) {
  Project p{WEBUI_SHORT_SERVER_BIN};
  Server s(p);
  const std::string head =
      "POST /api/tx/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 100000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"w.bin\"\r\n\r\n";
  std::vector<std::unique_ptr<Connection>> uploads;
  for (int i = 0; i < kBodyWorkersPerAddress; ++i) {
    uploads.push_back(std::make_unique<Connection>());
    uploads.back()->send(head);
  }
  // One more from the same address is turned away at once; another address
  // still gets its own share.
  std::this_thread::sleep_for(200ms);
  Connection extra;
  extra.send(head);
  const Response r = extra.read();
  EXPECT_EQ(r.status, 503) << r.raw;
  EXPECT_TRUE(extra.closedByPeer(1s));
  Connection other("127.0.0.1", "127.0.0.2");
  other.send(head);
  EXPECT_FALSE(ended(other, 300ms));
  // The uploads that hold a worker end once their sender stalls.
  for (const auto& c : uploads) EXPECT_TRUE(ended(*c, 3 * kDeadline));
  EXPECT_TRUE(ended(other, 3 * kDeadline));
  EXPECT_FALSE(p.exists("waveforms/w.bin"));
}

TEST(Bodies, RefusedRequestsAreAnsweredAtOnceAndClosed) {
  Project p;
  p.write(".env", "AUTH_PASSWORD=right\n");
  Server s(p);
  const std::string heads[] = {
      "POST /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Length: 50000000\r\n\r\n{\"a\":",
      "POST /api/devices HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[{\"a",
      "POST /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n",
      "POST /api/tx/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 9000000\r\n\r\n--b\r\n",
      // A page of another site, at the open login endpoint.
      "POST /api/login HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 100\r\n\r\n{",
  };
  for (const auto& head : heads) {
    const auto start = Clock::now();
    Connection c;
    c.send(head);
    const Response r = c.read();
    EXPECT_EQ(r.status, head.find("cross-site") == std::string::npos ? 401 : 403) << head << r.raw;
    EXPECT_TRUE(c.closedByPeer(1s)) << head;
    EXPECT_LT(Clock::now() - start, 1500ms) << head;
  }
  // A refused request whose small body came with it leaves its connection
  // usable, as before.
  Connection c;
  c.send("POST /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(c.read().status, 401);
  c.send("GET /login HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read().status, 200);
}

TEST(Bodies, LoginsSentTogetherAreCountedBeforeTheyAreChecked) {
  Project p;
  p.write(".env", "AUTH_PASSWORD=right\n");
  Server s(p);
  std::vector<std::unique_ptr<Connection>> logins;
  for (int i = 0; i < 30; ++i) {
    logins.push_back(std::make_unique<Connection>());
    logins.back()->send(loginHead() + chunk("{\"password\":"));
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 29; ++i) logins[i]->send(chunk("\"guess-123\"}") + "0\r\n\r\n");
  int refused = 0, locked = 0;
  for (int i = 0; i < 29; ++i) {
    const int status = logins[i]->read().status;
    refused += status == 401;
    locked += status == 429;
  }
  EXPECT_LE(refused, 10);
  EXPECT_EQ(refused + locked, 29);
  logins[29]->send(chunk("\"right\"}") + "0\r\n\r\n");
  EXPECT_EQ(logins[29]->read().status, 429);
}

TEST(Bodies, OneIPv6NetworkIsOneClient) {
  Project p;
  p.write(".env", "AUTH_PASSWORD=right\n");
  Server s(p);
  // Every address first: one just added may not take connections at once.
  for (const char* a : {"fd00:0:0:1::ff", "fd00:0:0:2::1"}) {
    ASSERT_EQ(std::system(("ip addr add " + std::string(a) + "/128 dev lo nodad").c_str()), 0);
  }
  for (int i = 1; i <= 10; ++i) {
    const std::string a = "fd00:0:0:1::" + std::to_string(i);
    ASSERT_EQ(std::system(("ip addr add " + a + "/128 dev lo nodad").c_str()), 0);
  }
  for (int i = 1; i <= 10; ++i) {
    const std::string a = "fd00:0:0:1::" + std::to_string(i);
    Connection c(a);  // to its own address, so that it is also the source
    c.send("POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(kWrong.size()) +
           "\r\n\r\n" + std::string(kWrong));
    EXPECT_EQ(c.read().status, 401) << a;
  }
  const auto loginFrom = [&](const char* a) {
    Connection c(a);  // to its own address, so that it is also the source
    c.send("POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(kRight.size()) +
           "\r\n\r\n" + std::string(kRight));
    return c.read().status;
  };
  EXPECT_EQ(loginFrom("fd00:0:0:1::ff"), 429);
  EXPECT_EQ(loginFrom("fd00:0:0:2::1"), 200);
  // Each failure is still logged with the address it came from.
  EXPECT_NE(s.err().find("Failed login from fd00:0:0:1::7\n"), std::string::npos) << s.err();
}

TEST(Bodies, GuessingFromManyAddressesIsSlowedButTheOperatorGetsIn) {
  Project p;
  p.write(".env", "AUTH_PASSWORD=right\n");
  Server s(p);
  const auto login = [](const std::string& from, std::string_view body) {
    Connection c("127.0.0.1", from);
    c.send("POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body));
    return c.read();
  };
  // A hundred failures over all addresses, ten from each.
  for (int a = 10; a < 20; ++a) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(login("127.0.0." + std::to_string(a), kWrong).status, 401);
  }
  auto start = Clock::now();
  EXPECT_EQ(login("127.0.1.1", kWrong).status, 401);
  EXPECT_GE(Clock::now() - start, 1500ms) << "a failure past the ceiling answers late";
  start = Clock::now();
  const Response operatorLogin = login("127.0.1.2", kRight);
  EXPECT_EQ(operatorLogin.status, 200) << operatorLogin.raw;
  EXPECT_LT(Clock::now() - start, 500ms);
}

}  // namespace

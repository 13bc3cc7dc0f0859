// The connection core as clients meet it: connections that send nothing or
// half a head hold no thread and block nobody, deadlines end stalled heads,
// bodies and replies (but never idle keep-alive), the caps make room by
// closing the oldest waiting connections, head limits, and IPv6.
// Deadlines and caps are tested on the short-deadline build of the server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.hpp"

using namespace harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// As configured in the short-deadline build.
constexpr auto kDeadline = 1500ms;
constexpr int kPerAddress = 16;
constexpr int kConnections = 64;

const std::string kStalledHead = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";

// True once the server has ended the connection (closed or reset); reads
// and drops whatever arrives before that.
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

int threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The "Max open files" soft and hard limits of a process.
std::pair<std::string, std::string> openFilesLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Room for the test's own many connections.
void raiseOwnFilesLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

Response getOn(Connection& c, std::string_view target) {
  c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  return c.read();
}

TEST(Connections, WaitingClientsHoldNoThreadAndBlockNobody) {
  Project p;
  p.write("webui/static/a.txt", "a");
  // Started under a soft open-files limit below the connections to come,
  // the server raises it to the hard one.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  rlimit low = lim;
  low.rlim_cur = 256;
  ::setrlimit(RLIMIT_NOFILE, &low);
  Server s(p);
  raiseOwnFilesLimit();
  const auto [soft, hard] = openFilesLimit(s.pid());
  EXPECT_EQ(soft, hard);

  std::vector<std::unique_ptr<Connection>> waiting;
  for (int i = 0; i < 400; ++i) {
    auto c = std::make_unique<Connection>();
    if (i % 2 == 0) {
      EXPECT_EQ(getOn(*c, "/a.txt").body, "a");  // then idle, kept alive
    } else {
      c->send(kStalledHead);  // half a head, then nothing
    }
    waiting.push_back(std::move(c));
  }
  const auto start = Clock::now();
  EXPECT_EQ(get("/a.txt").body, "a");
  EXPECT_LT(Clock::now() - start, 1s) << "a request waited behind stalled heads";
  // The server's own threads (main, monitor) and a few workers at most.
  EXPECT_LE(threadCount(s.pid()), 16);
  // Both kinds of waiting connection are still served.
  EXPECT_EQ(getOn(*waiting[0], "/a.txt").body, "a");
  waiting[1]->send("\r\n\r\n");
  EXPECT_EQ(waiting[1]->read().status, 200);
}

// Requests that hold their thread for long (bodies sent slowly, event
// streams) take threads as they come; the server never ends up with every
// thread held and nobody left to take the next request.
TEST(Connections, RequestsHoldingThreadsLeaveOthersServed) {
  Project p;
  p.write("webui/static/a.txt", "a");
  Server s(p);
  const std::string part(70 * 1024, ' ');
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 24; ++i) {
    // Past the part the server reads before it serves: the handler reads
    // the rest, and waits for it.
    auto c = std::make_unique<Connection>();
    c->send("POST /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10000000\r\n\r\n" + part);
    held.push_back(std::move(c));
    if (i % 6 == 5) {
      const auto start = Clock::now();
      EXPECT_EQ(get("/a.txt").body, "a") << "with " << i + 1 << " threads held";
      EXPECT_LT(Clock::now() - start, 1s) << "with " << i + 1 << " threads held";
    }
  }
  held.clear();
  EXPECT_EQ(p.read("vantrel_tui_config.json"), "") << "no cut body is stored";
}

// Opens 32 connections one after another, each sending request and waiting
// for its head, which must be 200; they stay open. Returns the time taken.
Clock::duration openHeldInTurn(const std::string& request) {
  std::vector<std::unique_ptr<Connection>> held;
  const auto start = Clock::now();
  for (int i = 0; i < 32; ++i) {
    auto c = std::make_unique<Connection>();
    c->send(request);
    EXPECT_EQ(c->readHead().status, 200) << "connection " << i;
    held.push_back(std::move(c));
  }
  return Clock::now() - start;
}

// A reply that streams, or that sends a file larger than the socket's
// buffers to a client that does not read it, holds its thread. Each of these
// must start without waiting for the pool to find the threads before it
// held: that takes the pool up to a tenth of a second, for each in turn.
TEST(Connections, StreamsStartedTogetherEachStartAtOnce) {
  Project p;
  p.write("vantrel", "#!/bin/sh\nsleep 5\n", 0755);
  Server s(p);
  const std::string body = R"({"cmd":["./vantrel"]})";
  EXPECT_LT(openHeldInTurn("POST /api/run HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
            1200ms);
}

TEST(Connections, LargeDownloadsStartedTogetherEachStartAtOnce) {
  Project p;
  p.write("webui/static/big.bin", std::string(16 * 1024 * 1024, 'x'));
  Server s(p);
  EXPECT_LT(openHeldInTurn("GET /big.bin HTTP/1.1\r\n\r\n"), 1200ms);
}

TEST(Connections, IPv6AndIPv4OnOneListener) {
  Project p;
  p.write("webui/static/a.txt", "a");
  Server s(p);
  for (const char* host : {"::1", "127.0.0.1", "127.0.0.7"}) {
    Connection c{std::string(host)};
    EXPECT_EQ(getOn(c, "/a.txt").body, "a") << host;
  }
}

class ShortDeadlines : public testing::Test {
 protected:
  void SetUp() override {
    project.write("webui/static/a.txt", "a");
    server = std::make_unique<Server>(project);
  }
  Project project{WEBUI_SHORT_SERVER_BIN};
  std::unique_ptr<Server> server;
};

TEST_F(ShortDeadlines, StalledRequestsEndButIdleKeepAliveStays) {
  Connection idle;
  EXPECT_EQ(getOn(idle, "/a.txt").body, "a");
  Connection silent;  // connected, never a byte: idle too

  const std::string stalled[] = {
      kStalledHead,
      // A small body the loop waits for, and a large one a worker reads.
      "POST /api/config HTTP/1.1\r\nContent-Length: 100\r\n\r\n[1,",
      "POST /api/config HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n[1,",
  };
  std::vector<std::unique_ptr<Connection>> conns;
  for (const auto& bytes : stalled) {
    conns.push_back(std::make_unique<Connection>());
    conns.back()->send(bytes);
  }
  // A head that trickles in keeps no connection beyond its deadline.
  Connection trickle;
  trickle.send("GET /a.txt HTTP/1.1\r\n");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(kDeadline / 3);
    [[maybe_unused]] const auto sent = ::send(trickle.fd(), "X-A: 1\r\n", 8, MSG_NOSIGNAL);
  }
  for (std::size_t i = 0; i < conns.size(); ++i) EXPECT_TRUE(ended(*conns[i], 3 * kDeadline)) << stalled[i];
  EXPECT_TRUE(ended(trickle, 3 * kDeadline));

  std::this_thread::sleep_for(kDeadline);
  EXPECT_EQ(getOn(idle, "/a.txt").body, "a");
  EXPECT_EQ(getOn(silent, "/a.txt").body, "a");
  EXPECT_FALSE(project.exists("vantrel_tui_config.json"));
}

TEST_F(ShortDeadlines, UnreadReplyEndsTheConnection) {
  project.write("webui/static/big.bin", std::string(64 << 20, 'b'));
  EXPECT_EQ(get("/a.txt").body, "a");
  std::this_thread::sleep_for(200ms);
  const int fdsBefore = server->openFdCount();
  Connection reader;
  reader.send("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Nothing is read; the socket buffers fill and the server's write stalls
  // until it gives the connection up. (Reading here would be progress.)
  EXPECT_TRUE(waitFor([&] { return server->openFdCount() == fdsBefore; }, 20 * kDeadline));
  EXPECT_EQ(get("/a.txt").body, "a");
}

TEST_F(ShortDeadlines, StalledStreamReaderDoesNotHoldTheChild) {
  // The child writes far more than the pipe and socket buffers hold (24 MiB
  // against a few MiB), then leaves a mark; a reader that never reads must
  // not keep it from there. Every line also goes to the job's record and
  // log, which takes a while in sanitizer builds.
  project.write("vantrel",
                "#!/bin/sh\nyes 0123456789012345678901234567890123456789 | head -c 25165824\ntouch finished\n", 0755);
  Connection reader;
  const std::string body = R"({"cmd":["./vantrel"]})";
  reader.send("POST /api/run HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(waitFor([&] { return project.exists("finished"); }, 90s));
}

TEST_F(ShortDeadlines, CapsCloseTheOldestWaitingConnectionsFirst) {
  // Another address's idle connection, older than everything below.
  Connection other("127.0.0.1", "127.0.0.3");
  EXPECT_EQ(getOn(other, "/a.txt").body, "a");
  // Its worker waits briefly for a next request before it hands the
  // connection back to wait with the others; only then does its age count.
  std::this_thread::sleep_for(300ms);

  // One address fills its share with connections that send nothing (no
  // deadline ends them while the test runs).
  std::vector<std::unique_ptr<Connection>> heads;
  for (int i = 0; i < kPerAddress; ++i) {
    heads.push_back(std::make_unique<Connection>("127.0.0.1", "127.0.0.2"));
    std::this_thread::sleep_for(5ms);  // a clear order of age
  }
  // Its next connection is served; its own oldest head made the room.
  Connection next("127.0.0.1", "127.0.0.2");
  EXPECT_EQ(getOn(next, "/a.txt").body, "a");
  EXPECT_TRUE(ended(*heads[0], 2s));
  EXPECT_FALSE(ended(*heads[1], 200ms));
  EXPECT_FALSE(ended(other, 200ms)) << "another address paid for it";

  // Filling every slot from more addresses with stalled heads closes the
  // longest-waiting connection of all: the other address's idle one.
  std::vector<std::unique_ptr<Connection>> more;
  const std::size_t held = 1 + kPerAddress;  // other, 15 heads and next
  for (int i = 0; held + more.size() <= kConnections; ++i) {
    more.push_back(std::make_unique<Connection>("127.0.0.1", "127.0.1." + std::to_string(1 + i / 8)));
    more.back()->send(kStalledHead);
  }
  EXPECT_TRUE(ended(other, 2s));
  Connection last;
  EXPECT_EQ(getOn(last, "/a.txt").body, "a");
}

}  // namespace

// Spawning a child copies every descriptor into it until its exec, so a
// connection the loop closes in that moment stays in the loop's interest
// list; at end of file it would be reported again, with its record gone.
// Clients closing idle keep-alive connections while runs start children
// must leave the server whole.
TEST(Connections, ClientsClosingWhileChildrenStart) {
  Project p;
  p.write("vantrel", "#!/bin/sh\nexit 0\n", 0755);
  Server s(p);
  const auto until = Clock::now() + 6s;
  std::atomic<int> runs = 0;
  std::atomic<int> closes = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 400 && Clock::now() < until; ++i) {
        if (post("/api/run", R"({"cmd":["./vantrel"]})").status == 200) ++runs;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 4000 && Clock::now() < until; ++i) {
        Connection c;
        c.send("GET /api/version HTTP/1.1\r\nHost: localhost\r\n\r\n");
        if (c.read().status != 200) break;
        // So that it waits in the loop's set when it closes.
        std::this_thread::sleep_for(2ms);
        ++closes;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(runs.load(), 0);
  EXPECT_GT(closes.load(), 0);
  EXPECT_EQ(get("/api/version").status, 200);
}

// Workers that go idle hand back their stack pages and, after a while, end;
// new ones take their place. Rounds of parallel requests with pauses past
// the idle time make workers come and go many times over; each must leave
// the others' stacks and the heap alone.
TEST_F(ShortDeadlines, WorkersComeAndGo) {
  for (int round = 0; round < 8; ++round) {
    std::vector<std::thread> clients;
    std::atomic<int> ok = 0;
    for (int i = 0; i < 12; ++i) {
      clients.emplace_back([&] {
        if (get("/a.txt").body == "a") ++ok;
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(ok.load(), 12) << "round " << round;
    // Past the short build's idle time for workers.
    std::this_thread::sleep_for(round % 2 == 0 ? 50ms : 500ms);
  }
}

// The loop with its pool over a real loopback socket: connections go from
// the loop to a worker and back, however their requests arrive.
#include "server/event_loop.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/replies.hpp"

namespace {

using namespace std::chrono_literals;

// The loop's threads and its router live as long as the process.
struct Server {
  explicit Server(ServerLimits l) : limits(l) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 64), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    router.add("/hello", [](Reply& reply, const Request& req) { replyText(reply, "hello " + req.rawQuery); });
    // An event stream that holds its thread until the test ends it.
    router.add("/stream", [this](Reply& reply, const Request&) {
      reply.headers().set("Content-Type", "text/event-stream");
      reply.write("data: open\n\n");
      reply.flush();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return streamsEnd; });
    });
    runner = std::thread([this] { ended = runEventLoop(listener, port, router, limits, 1024); });
  }

  int connect() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  void endStreams() {
    std::lock_guard lock(mu);
    streamsEnd = true;
    cv.notify_all();
  }

  ServerLimits limits;
  int listener = -1;
  unsigned short port = 0;
  Router router;
  std::mutex mu;
  std::condition_variable cv;
  bool streamsEnd = false;
  Error ended;
  std::thread runner;
};

Server& server() {
  static Server* s = [] {
    ServerLimits l;
    l.workerIdle = 100ms;
    l.maxWorkers = 16;
    return new Server(l);
  }();
  return *s;
}

void sendText(int fd, std::string_view s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

// Reads until `want` has come, or the connection ends or times out.
std::string readUntil(int fd, std::string_view want, std::string& got) {
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  return got;
}

std::string get(std::string_view query) {
  return "GET /hello?" + std::string(query) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// A kept-alive connection goes back to the loop after each request and is
// served again when its next one comes: at once, in pieces, after its
// thread went idle, or pipelined behind the first.
TEST(EventLoop, AConnectionHandedBackIsServedAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // the second request, sent apart
    std::chrono::milliseconds pause;  // before and between pieces
  };
  const std::string second = get("2");
  const Case cases[] = {
      {"at once", {second}, 0ms},
      {"in pieces", {second.substr(0, 7), second.substr(7, 10), second.substr(17)}, 80ms},
      {"after the pool went idle", {second}, 400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = server().connect();
    std::string got;
    sendText(fd, get("1"));
    readUntil(fd, "hello 1", got);
    EXPECT_NE(got.find("hello 1"), std::string::npos);
    for (const std::string& piece : c.pieces) {
      std::this_thread::sleep_for(c.pause);
      sendText(fd, piece);
    }
    readUntil(fd, "hello 2", got);
    EXPECT_NE(got.find("hello 2"), std::string::npos) << got;
    close(fd);
  }
  const int fd = server().connect();
  std::string got;
  sendText(fd, get("1") + get("2") + get("3"));
  readUntil(fd, "hello 3", got);
  EXPECT_LT(got.find("hello 1"), got.find("hello 2"));
  EXPECT_LT(got.find("hello 2"), got.find("hello 3"));
  close(fd);
}

// Streams hold their threads; the pool serves the others beside them.
TEST(EventLoop, HeldStreamsLeaveOthersServed) {
  std::vector<int> streams;
  for (int i = 0; i < 6; ++i) {
    const int fd = server().connect();
    std::string got;
    sendText(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    readUntil(fd, "data: open", got);
    ASSERT_NE(got.find("data: open"), std::string::npos) << "stream " << i;
    streams.push_back(fd);
  }
  const int fd = server().connect();
  std::string got;
  sendText(fd, get("beside"));
  readUntil(fd, "hello beside", got);
  EXPECT_NE(got.find("hello beside"), std::string::npos);
  close(fd);
  server().endStreams();
  for (const int s : streams) close(s);
}

// Accepting that fails for good ends the loop with the listener's failure.
// Declared last: it ends the server of its process.
TEST(EventLoop, AcceptFailingForGoodEndsTheLoop) {
  Server& s = server();
  shutdown(s.listener, SHUT_RDWR);
  s.runner.join();
  EXPECT_NE(s.ended.message.find("accept tcp [::]:" + std::to_string(s.port) + ": accept: "),
            std::string::npos)
      << s.ended.message;
}

}  // namespace

// A download client that costs almost nothing per byte: keep-alive GETs of
// one URL over many connections, each body thrown away in the kernel with
// recv(MSG_TRUNC) instead of being copied out. With wrk on the 100 MiB file
// the client's own copying takes all the CPU the machine has, so what it
// measures is the client; this one leaves the CPU to the server.
//
//   drain PORT PATH CONNECTIONS SECONDS
//
// Prints "bytes/s req/s client-cpu-s"; bytes/s counts every body byte that
// arrived, the ends of replies still in flight included. Two threads, each an
// epoll loop over half the connections; a reply must be a 200 with
// Content-Length.
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../client_net.hpp"

namespace {

struct Conn {
  int fd = -1;
  std::string head;         // the reply head read so far
  long long bodyLeft = -1;  // -1 while the head is still coming
};

std::atomic<bool> stop{false};
std::atomic<long long> bytesTotal{0}, repliesTotal{0};

long long contentLength(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "reply without Content-Length:\n%s\n", head.c_str());
    std::exit(1);
  }
  return std::strtoll(lower.c_str() + at + 17, nullptr, 10);
}

void serve(int port, const std::string& request, int count) {
  int ep = epoll_create1(0);
  if (ep < 0) benchnet::die("epoll_create1");
  std::vector<Conn> conns(static_cast<size_t>(count));
  for (auto& c : conns) {
    c.fd = benchnet::connectTo(port);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) != 0) benchnet::die("epoll_ctl");
    benchnet::sendAll(c.fd, request);
  }
  long long bytes = 0, replies = 0;
  char buf[4096];
  epoll_event events[64];
  while (!stop.load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, events, 64, 100);
    for (int i = 0; i < n; ++i) {
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      if (c.bodyLeft < 0) {
        ssize_t got = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) benchnet::die("recv head");
        c.head.append(buf, static_cast<size_t>(got));
        auto end = c.head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (c.head.compare(0, 13, "HTTP/1.1 200 ") != 0) {
          std::fprintf(stderr, "not a 200 reply:\n%s\n", c.head.substr(0, end).c_str());
          std::exit(1);
        }
        c.bodyLeft = contentLength(c.head.substr(0, end + 2)) - static_cast<long long>(c.head.size() - end - 4);
        bytes += static_cast<long long>(c.head.size() - end - 4);
        c.head.clear();
      } else {
        // With MSG_TRUNC a TCP socket drops up to `want` queued bytes and
        // writes nothing to buf, however large `want` is.
        size_t want = static_cast<size_t>(std::min<long long>(c.bodyLeft, 1LL << 30));
        ssize_t got = recv(c.fd, buf, want, MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) benchnet::die("recv body");
        c.bodyLeft -= got;
        bytes += got;
      }
      if (c.bodyLeft == 0) {
        ++replies;
        c.bodyLeft = -1;
        benchnet::sendAll(c.fd, request);
      }
    }
  }
  bytesTotal += bytes;
  repliesTotal += replies;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: drain PORT PATH CONNECTIONS SECONDS\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int connections = std::max(2, std::atoi(argv[3]));
  double seconds = std::atof(argv[4]);

  int64_t start = benchnet::nowNs(CLOCK_MONOTONIC);
  std::thread a(serve, port, request, connections / 2), b(serve, port, request, connections - connections / 2);
  timespec pause{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<long>(seconds)) * 1e9)};
  nanosleep(&pause, nullptr);
  stop = true;
  a.join();
  b.join();
  double wall = static_cast<double>(benchnet::nowNs(CLOCK_MONOTONIC) - start) / 1e9;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("%.0f %.1f %.2f\n", static_cast<double>(bytesTotal.load()) / wall,
              static_cast<double>(repliesTotal.load()) / wall, cpu);
  return 0;
}

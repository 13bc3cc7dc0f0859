// Benchmark client: reads a child's lines relayed either as an event stream
// (POST to the panel, chunked "data: ..." events) or as WebSocket text
// messages (one per line), and reports throughput or write-to-read delay.
//
//   client sse  PORT PATH BODY count|delay
//   client sses PORT PATH BODY count|delay   (the same over TLS)
//   client ws   PORT PATH      count|delay
//
// In delay mode each line holds the writer's CLOCK_REALTIME in nanoseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../client_net.hpp"

namespace {

using benchnet::connectTo;
using benchnet::die;
using benchnet::nowNs;
using benchnet::sendAll;

struct Reader {
  int fd = -1;
  SSL* ssl = nullptr;  // set: the bytes come through TLS
  std::string buf;
  size_t pos = 0;
  bool eof = false;
  // Makes at least n unread bytes available; false at end of stream.
  bool need(size_t n) {
    while (buf.size() - pos < n) {
      if (pos > 0 && pos > buf.size() / 2) {
        buf.erase(0, pos);
        pos = 0;
      }
      char tmp[65536];
      ssize_t got = 0;
      if (ssl != nullptr) {
        size_t n = 0;
        got = SSL_read_ex(ssl, tmp, sizeof tmp, &n) == 1 ? static_cast<ssize_t>(n) : -1;
      } else {
        got = read(fd, tmp, sizeof tmp);
      }
      if (got <= 0) {
        eof = true;
        return false;
      }
      buf.append(tmp, static_cast<size_t>(got));
    }
    return true;
  }
  std::string_view take(size_t n) {
    std::string_view v(buf.data() + pos, n);
    pos += n;
    return v;
  }
  bool line(std::string& out) {  // up to CRLF
    for (;;) {
      size_t at = buf.find("\r\n", pos);
      if (at != std::string::npos) {
        out.assign(buf, pos, at - pos);
        pos = at + 2;
        return true;
      }
      if (!need(buf.size() - pos + 1)) return false;
    }
  }
};

struct Stats {
  bool delay = false;
  int64_t lines = 0;
  std::vector<int64_t> delaysNs;
  void onLine(std::string_view text) {
    if (!delay) {
      ++lines;
      return;
    }
    if (text.empty() || text[0] < '0' || text[0] > '9') return;
    int64_t sent = std::strtoll(std::string(text).c_str(), nullptr, 10);
    delaysNs.push_back(nowNs(CLOCK_REALTIME) - sent);
    ++lines;
  }
};

void readHead(Reader& r) {
  std::string l;
  if (!r.line(l)) die("no reply");
  std::fprintf(stderr, "%s\n", l.c_str());
  while (r.line(l) && !l.empty()) {
  }
}

// Dechunks and cuts events at "\n\n"; the body of each "data: " event is a line.
void readSse(Reader& r, Stats& st) {
  readHead(r);
  std::string pending;
  std::string sizeLine;
  for (;;) {
    if (!r.line(sizeLine)) break;
    size_t size = std::strtoul(sizeLine.c_str(), nullptr, 16);
    if (size == 0) break;
    if (!r.need(size + 2)) break;
    std::string_view data = r.take(size);
    r.take(2);
    pending.append(data);
    size_t start = 0;
    for (;;) {
      size_t end = pending.find("\n\n", start);
      if (end == std::string::npos) break;
      std::string_view ev(pending.data() + start, end - start);
      if (ev.starts_with("data: ")) ev.remove_prefix(6);
      if (!ev.starts_with("> ") && !ev.starts_with("Process finished")) st.onLine(ev);
      start = end + 2;
    }
    pending.erase(0, start);
  }
}

void readWs(Reader& r, Stats& st) {
  readHead(r);
  for (;;) {
    if (!r.need(2)) break;
    std::string_view h = r.take(2);
    const int opcode = h[0] & 0x0f;
    uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
    if (len == 126) {
      if (!r.need(2)) break;
      std::string_view e = r.take(2);
      len = (uint64_t{static_cast<unsigned char>(e[0])} << 8) | static_cast<unsigned char>(e[1]);
    } else if (len == 127) {
      if (!r.need(8)) break;
      std::string_view e = r.take(8);
      len = 0;
      for (char c : e) len = (len << 8) | static_cast<unsigned char>(c);
    }
    if (!r.need(len)) break;
    std::string_view payload = r.take(len);
    if (opcode == 8) break;
    if (opcode == 1) {
      if (payload.ends_with('\n')) payload.remove_suffix(1);
      st.onLine(payload);
    }
  }
}

// The run's lines as one reader of /api/events sees them while the run's
// own reply is read to its end on another thread: line events until the
// run's end event, and how many "reset" events said the reader fell behind.
int readBus(int port, const std::string& body) {
  Reader r;
  r.fd = connectTo(port);
  sendAll(r.fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  readHead(r);
  const int64_t t0 = nowNs(CLOCK_MONOTONIC);
  std::thread run([port, body] {
    Reader own;
    own.fd = connectTo(port);
    sendAll(own.fd, "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
    Stats ignored;
    readSse(own, ignored);
    close(own.fd);
  });
  int64_t lines = 0;
  int64_t resets = 0;
  std::string pending;
  std::string sizeLine;
  bool ended = false;
  while (!ended && r.line(sizeLine)) {
    size_t size = std::strtoul(sizeLine.c_str(), nullptr, 16);
    if (size == 0 || !r.need(size + 2)) break;
    pending.append(r.take(size));
    r.take(2);
    size_t start = 0;
    for (size_t end; (end = pending.find("\n\n", start)) != std::string::npos; start = end + 2) {
      std::string_view ev(pending.data() + start, end - start);
      if (ev.find("event: line\n") != std::string_view::npos) {
        ++lines;
      } else if (ev.find("event: reset\n") != std::string_view::npos) {
        ++resets;
      } else if (ev.find("event: end\n") != std::string_view::npos) {
        ended = true;
      }
    }
    pending.erase(0, start);
  }
  const double secs = static_cast<double>(nowNs(CLOCK_MONOTONIC) - t0) / 1e9;
  run.join();
  std::printf("lines=%lld resets=%lld seconds=%.3f lines_per_s=%.0f\n", static_cast<long long>(lines),
              static_cast<long long>(resets), secs, static_cast<double>(lines) / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: client sse PORT PATH BODY count|delay | client ws PORT PATH count|delay | client bus PORT BODY count\n");
    return 2;
  }
  const std::string kind = argv[1];
  const int port = std::atoi(argv[2]);
  if (kind == "bus") return readBus(port, argv[3]);
  const std::string path = argv[3];
  Stats st;
  st.delay = std::string(argv[argc - 1]) == "delay";
  int fd = connectTo(port);
  const int64_t t0 = nowNs(CLOCK_MONOTONIC);
  Reader r;
  r.fd = fd;
  if (kind == "sses") {
    // Read-ahead lets one read take every record the socket holds, as a
    // browser's TLS stack does, instead of a read per record header.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_read_ahead(ctx, 1);
    r.ssl = SSL_new(ctx);
    SSL_set_fd(r.ssl, fd);
    if (SSL_connect(r.ssl) != 1) die("TLS handshake failed");
  }
  if (kind == "sse" || kind == "sses") {
    const std::string body = argv[4];
    const std::string req = "POST " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    if (r.ssl != nullptr) {
      size_t written = 0;
      if (SSL_write_ex(r.ssl, req.data(), req.size(), &written) != 1) die("TLS write failed");
    } else {
      sendAll(fd, req);
    }
  } else {
    sendAll(fd, "GET " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  }
  if (kind == "sse" || kind == "sses") {
    readSse(r, st);
  } else {
    readWs(r, st);
  }
  const double secs = static_cast<double>(nowNs(CLOCK_MONOTONIC) - t0) / 1e9;
  if (!st.delay) {
    std::printf("lines=%lld seconds=%.3f lines_per_s=%.0f\n", static_cast<long long>(st.lines), secs,
                static_cast<double>(st.lines) / secs);
    return 0;
  }
  std::vector<int64_t>& d = st.delaysNs;
  if (d.empty()) {
    std::printf("lines=0\n");
    return 1;
  }
  std::sort(d.begin(), d.end());
  auto pct = [&](double p) {
    return static_cast<double>(d[std::min(d.size() - 1, static_cast<size_t>(p * d.size()))]) / 1000.0;
  };
  std::printf("lines=%zu p50_us=%.0f p99_us=%.0f max_us=%.0f\n", d.size(), pct(0.50), pct(0.99),
              static_cast<double>(d.back()) / 1000.0);
  return 0;
}

#include "server/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"

namespace {

namespace http = boost::beast::http;

constexpr std::size_t headerLimit = 64 * 1024;
// Body bytes a handler left unread that are read and dropped so the
// connection can carry the next request; beyond this it is closed instead.
constexpr std::size_t drainLimit = 256 * 1024;
// Every connection has a thread; its stack bounds per-connection memory.
// The deepest path is the JSON reader's recursive descent, bounded at depth
// 512 (about 80 KiB here); sanitizer builds make every frame several times
// larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t threadStackBytes = 2 * 1024 * 1024;
#else
constexpr std::size_t threadStackBytes = 256 * 1024;
#endif

// Beast's push parser reports through overridable callbacks; this one fills
// the Request directly and copies body bytes straight into the reader's
// buffer, so no intermediate message object is built.
struct RequestParser final : http::basic_parser<true> {
  explicit RequestParser(Request& r) : req(r) {}

  Request& req;
  bool badTarget = false;
  char* out = nullptr;
  std::size_t outLeft = 0;
  std::size_t got = 0;

  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code& ec) override {
    req.method.assign(method.data(), method.size());
    req.versionMinor = version == 10 ? 0 : 1;
    if (!req.setTarget(std::string_view(target.data(), target.size()))) {
      badTarget = true;
      ec = http::error::bad_target;
    }
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    // Chunked trailers arrive here too; handlers never see them.
    if (is_header_done()) return;
    req.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t take(boost::beast::string_view body, boost::beast::error_code& ec) {
    const std::size_t n = std::min(body.size(), outLeft);
    if (n > 0) std::memmove(out, body.data(), n);
    out += n;
    outLeft -= n;
    got += n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }
};

// Input bytes of one connection: small while idle, grown for a large head
// and shrunk again between requests.
struct ConnectionBuffer {
  static constexpr std::size_t initial = 2048;
  static constexpr std::size_t forBodies = 64 * 1024;
  std::unique_ptr<char[]> mem;
  std::size_t cap = 0;
  std::size_t begin = 0;
  std::size_t end = 0;

  const char* data() const { return mem.get() + begin; }
  std::size_t size() const { return end - begin; }
  char* freeData() { return mem.get() + end; }
  std::size_t freeSize() const { return cap - end; }
  void commit(std::size_t n) { end += n; }
  void consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
  void moveTo(std::size_t newCap) {
    auto fresh = std::make_unique_for_overwrite<char[]>(newCap);
    if (size() > 0) std::memcpy(fresh.get(), data(), size());
    end = size();
    begin = 0;
    mem = std::move(fresh);
    cap = newCap;
  }
  // Makes room to read into; false when the buffer may not grow further.
  bool makeRoom(std::size_t maxBytes) {
    if (!mem) moveTo(initial);
    if (end < cap) return true;
    if (begin > 0) {
      std::memmove(mem.get(), data(), size());
      end = size();
      begin = 0;
      return true;
    }
    if (cap >= maxBytes) return false;
    moveTo(std::min(cap * 2, maxBytes));
    return true;
  }
  void release() {
    mem.reset();
    cap = begin = end = 0;
  }
  void shrink() {
    if (cap > initial && size() <= initial) moveTo(initial);
  }
};

struct Connection {
  int fd = -1;
  ConnectionBuffer in;
  bool idle = false;  // parked: receive time-out off, memory handed back
};

// A connection that has waited this long for its next request is parked.
constexpr int idleAfterSeconds = 1;

void setReceiveTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Idle keep-alive connections are the bulk of all connections, and each
// holds a thread. The stack pages its last request touched stay resident
// unless handed back; everything below the current frame is unused while
// waiting for the next request.
[[gnu::noinline]] void releaseUnusedStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  const bool ok = pthread_attr_getstack(&attr, &low, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return;
  volatile char marker = 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto here = reinterpret_cast<std::uintptr_t>(&marker);
  // The margin keeps this frame and the system call stub's return address.
  const std::uintptr_t top = (here - 1024) & ~(page - 1);
  const std::uintptr_t bottom = (reinterpret_cast<std::uintptr_t>(low) + page - 1) & ~(page - 1);
  if (top > bottom) ::madvise(reinterpret_cast<void*>(bottom), top - bottom, MADV_DONTNEED);
}

void park(Connection& c) {
  c.in.release();
  releaseUnusedStack();
  setReceiveTimeout(c.fd, 0);
  c.idle = true;
}

enum class ReadResult { Data, Closed, Failed };

// betweenRequests: nothing of a next request has arrived yet, so the
// connection may be parked. The receive time-out only serves parking; no
// read ever fails because of it.
ReadResult readMore(Connection& c, std::size_t maxBuffer, bool betweenRequests = false) {
  for (;;) {
    if (!c.in.makeRoom(maxBuffer)) {
      errno = EMSGSIZE;
      return ReadResult::Failed;
    }
    const ssize_t n = ::recv(c.fd, c.in.freeData(), c.in.freeSize(), 0);
    if (n > 0) {
      c.in.commit(static_cast<std::size_t>(n));
      return ReadResult::Data;
    }
    if (n == 0) return ReadResult::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (betweenRequests && c.in.size() == 0 && !c.idle) park(c);
      continue;
    }
    return ReadResult::Failed;
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends the connection without losing the reply: unread input at close would
// make the kernel reset the connection, which can destroy the reply before
// the peer reads it. So the write side is shut first and input is drained
// briefly.
void closeGracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  constexpr std::size_t scratchBytes = 4096;
  auto scratch = std::make_unique_for_overwrite<char[]>(scratchBytes);
  std::size_t drained = 0;
  pollfd p{fd, POLLIN, 0};
  while (drained < drainLimit) {
    if (::poll(&p, 1, 500) <= 0) break;
    const ssize_t n = ::recv(fd, scratch.get(), scratchBytes, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void replyPlainError(int fd, int status, std::string_view text) {
  Reply reply(fd, false, 1, false);
  reply.headers().set("Content-Type", "text/plain; charset=utf-8");
  reply.writeHeader(status);
  reply.write(text);
  reply.finish();
}

struct BodyState {
  Connection* conn;
  RequestParser* parser;
  bool continuePending = false;  // client waits for "100 Continue"
  bool failed = false;
  const Reply* reply = nullptr;
};

Result<std::size_t> readBody(BodyState& s, char* buf, std::size_t n) {
  RequestParser& p = *s.parser;
  Connection& c = *s.conn;
  if (s.failed) return Error{EIO, "http: body read after an error"};
  if (n == 0 || p.is_done()) return std::size_t{0};
  if (c.in.cap < ConnectionBuffer::forBodies) {
    // A long body is read in large steps; the buffer shrinks again after
    // the request.
    const auto remaining = p.content_length_remaining();
    if (!remaining || *remaining > c.in.cap) c.in.moveTo(ConnectionBuffer::forBodies);
  }
  p.out = buf;
  p.outLeft = n;
  p.got = 0;
  for (;;) {
    if (c.in.size() > 0) {
      boost::beast::error_code ec;
      const std::size_t used = p.put(boost::asio::const_buffer(c.in.data(), c.in.size()), ec);
      c.in.consume(used);
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        s.failed = true;
        return Error{EPROTO, "http: malformed request body: " + ec.message()};
      }
      if (p.got > 0 || p.is_done()) return p.got;
      if (used > 0 && !ec) continue;  // a chunk header was consumed
    }
    if (s.continuePending) {
      s.continuePending = false;
      // Once the final status is decided, an interim one may not follow.
      const bool allowed = s.reply == nullptr || !s.reply->headerWritten();
      if (allowed && !sendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        s.failed = true;
        return Error{EPIPE, "http: connection closed"};
      }
    }
    switch (readMore(c, headerLimit)) {
      case ReadResult::Data:
        break;
      case ReadResult::Closed:
        s.failed = true;
        return Error{EPIPE, "unexpected EOF"};
      case ReadResult::Failed: {
        const int err = errno;
        s.failed = true;
        return Error{err, "http: read body: " + errnoText(err)};
      }
    }
  }
}

// Reads the head of the next request. Returns false when the connection
// must end (closed, failed, or answered with an error).
bool readHead(Connection& c, RequestParser& p) {
  for (;;) {
    // Some clients end a POST body with an extra CRLF; blank lines before a
    // request line are skipped (RFC 9112, section 2.2).
    if (!p.got_some()) {
      while (c.in.size() > 0 && (c.in.data()[0] == '\r' || c.in.data()[0] == '\n')) c.in.consume(1);
    }
    if (c.in.size() > 0) {
      boost::beast::error_code ec;
      const std::size_t used = p.put(boost::asio::const_buffer(c.in.data(), c.in.size()), ec);
      c.in.consume(used);
      if (!ec && p.is_header_done()) return true;
      if (ec == http::error::header_limit) {
        replyPlainError(c.fd, 431, "431 Request Header Fields Too Large");
        return false;
      }
      if (ec && ec != http::error::need_more) {
        replyPlainError(c.fd, 400, "400 Bad Request");
        return false;
      }
    }
    switch (readMore(c, headerLimit + 1, c.in.size() == 0 && !p.got_some())) {
      case ReadResult::Data:
        break;
      case ReadResult::Closed:
      case ReadResult::Failed:
        return false;
    }
  }
}

// Handlers report failures as values; an exception escaping one is a fault,
// and it must cost this request, not the process.
void serveGuarded(const Router& router, Reply& reply, const Request& req) {
  try {
    router.serve(reply, req);
    return;
  } catch (const std::exception& e) {
    logLine(std::string("http: exception serving ") + req.method + " " + req.target + ": " + e.what());
  } catch (...) {
    logLine("http: exception serving " + req.method + " " + req.target);
  }
  reply.setCloseAfter();
  if (!reply.headerWritten()) {
    reply.headers().clear();
    reply.headers().set("Content-Type", "text/plain; charset=utf-8");
    reply.writeHeader(500);
    reply.write("500 Internal Server Error");
  }
}

// The peer as text; an IPv4-mapped IPv6 address in plain IPv4 form.
std::string peerText(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, text, sizeof text);
  } else if (sa.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  }
  return text;
}

void serveConnection(int fd, const std::string& peer, const Router& router) {
  Connection c;
  c.fd = fd;
  setReceiveTimeout(fd, idleAfterSeconds);
  for (;;) {
    Request req;
    req.peerAddress = peer;
    RequestParser parser(req);
    parser.header_limit(headerLimit);
    parser.body_limit(boost::none);
    if (!readHead(c, parser)) break;
    if (c.idle) {
      c.idle = false;
      setReceiveTimeout(fd, idleAfterSeconds);
    }

    BodyState bodyState{&c, &parser};
    BodyReader reader = [&bodyState](char* buf, std::size_t n) { return readBody(bodyState, buf, n); };
    if (!parser.is_done()) {
      req.body = &reader;
      bodyState.continuePending =
          req.versionMinor >= 1 && equalsIgnoreAsciiCase(req.headers.get("Expect"), "100-continue");
    }

    Reply reply(fd, req.method == "HEAD", req.versionMinor, parser.keep_alive());
    bodyState.reply = &reply;
    serveGuarded(router, reply, req);

    if (!parser.is_done()) {
      const auto remaining = parser.content_length_remaining();
      if (bodyState.continuePending || bodyState.failed || (remaining && *remaining > drainLimit)) {
        // The client never got leave to send the body, the body is broken,
        // or it is too long to wait for.
        reply.setCloseAfter();
      } else {
        // On the heap: a stack buffer here would stay resident in every
        // idle connection's thread.
        constexpr std::size_t scratchBytes = 16 * 1024;
        auto scratch = std::make_unique_for_overwrite<char[]>(scratchBytes);
        std::size_t dropped = 0;
        while (!parser.is_done() && dropped <= drainLimit) {
          auto n = readBody(bodyState, scratch.get(), scratchBytes);
          if (!n || *n == 0) break;
          dropped += *n;
        }
        if (!parser.is_done()) reply.setCloseAfter();
      }
    }
    reply.finish();
    if (reply.closeAfter()) break;
    c.in.shrink();
  }
  closeGracefully(fd);
}

struct ConnectionStart {
  int fd;
  std::string peer;
  const Router* router;
};

void* connectionThread(void* arg) {
  const ConnectionStart start = std::move(*static_cast<ConnectionStart*>(arg));
  delete static_cast<ConnectionStart*>(arg);
  serveConnection(start.fd, start.peer, *start.router);
  return nullptr;
}

bool acceptErrorIsFatal(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT;
}

void backOff(int& delayMs) {
  delayMs = delayMs == 0 ? 5 : std::min(delayMs * 2, 1000);
  timespec ts{delayMs / 1000, (delayMs % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

Error serveHTTP(unsigned short port, const Router& router) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string where = "listen tcp :" + std::to_string(port) + ": ";
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) return Error{errno, where + "socket: " + errnoText(errno)};
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(ls);
    return Error{err, where + "bind: " + errnoText(err)};
  }
  if (::listen(ls, 4096) != 0) {
    const int err = errno;
    ::close(ls);
    return Error{err, where + "listen: " + errnoText(err)};
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, threadStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

  int delayMs = 0;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    const int fd = ::accept4(ls, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (acceptErrorIsFatal(err)) {
        pthread_attr_destroy(&attr);
        ::close(ls);
        return Error{err, "accept tcp [::]:" + std::to_string(port) + ": accept: " + errnoText(err)};
      }
      // Out of descriptors or memory: wait for connections to end.
      backOff(delayMs);
      continue;
    }
    delayMs = 0;
    // Replies are written whole or flushed on purpose; Nagle would only
    // delay the small flushes of event streams.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* start = new ConnectionStart{fd, peerText(peer), &router};
    pthread_t thread;
    if (pthread_create(&thread, &attr, connectionThread, start) != 0) {
      delete start;
      ::close(fd);
      backOff(delayMs);
    }
  }
}

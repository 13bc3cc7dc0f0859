#include "server/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/body_intake.hpp"
#include "server/tls.hpp"

namespace {

namespace http = boost::beast::http;

// Body bytes a handler left unread that are read and dropped so the
// connection can carry the next request; beyond this it is closed instead.
constexpr std::size_t drainLimit = 256 * 1024;

enum class ReadResult { Data, Closed, Failed };

// One blocking read into buf; the socket's receive time-out is the
// no-progress deadline. Sets got on Data.
ReadResult receive(int fd, char* buf, std::size_t n, std::size_t& got) {
  for (;;) {
    const ssize_t r = transportRecv(fd, buf, n, true);
    if (r > 0) {
      got = static_cast<std::size_t>(r);
      return ReadResult::Data;
    }
    if (r == 0) return ReadResult::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
    return ReadResult::Failed;
  }
}

// Reads into the connection's buffer, growing it up to maxBuffer.
ReadResult readMore(Connection& c, std::size_t maxBuffer) {
  if (!c.in.makeRoom(maxBuffer)) {
    errno = EMSGSIZE;
    return ReadResult::Failed;
  }
  std::size_t got = 0;
  const ReadResult r = receive(c.fd, c.in.freeData(), c.in.freeSize(), got);
  if (r == ReadResult::Data) c.in.commit(got);
  return r;
}

bool sendAll(int fd, std::string_view data) {
  iovec iov{const_cast<char*>(data.data()), data.size()};
  return transportSendv(fd, &iov, 1, 0);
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
  BodyAhead* ahead;
  bool continuePending = false;  // client waits for "100 Continue"
  bool failed = false;
  bool bufferedOnly = false;  // take what the connection holds, never wait
  const Reply* reply = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::uint64_t received = 0;  // from the socket, in this worker
};

// A body that a worker waits for is held to the minimum rate, so that a
// sender that trickles it cannot keep the worker for long.
Result<std::size_t> checkRate(BodyState& s, std::size_t got, std::size_t result) {
  s.received += got;
  const ServerLimits* limits = s.conn->limits;
  if (limits != nullptr && bodyTooSlow(s.received, std::chrono::steady_clock::now() - s.start, *limits)) {
    s.failed = true;
    return Error{ETIMEDOUT, "http: request body too slow"};
  }
  return result;
}

Result<std::size_t> readBody(BodyState& s, char* buf, std::size_t n) {
  RequestParser& p = *s.parser;
  Connection& c = *s.conn;
  BodyAhead& a = *s.ahead;
  if (s.failed) return Error{EIO, "http: body read after an error"};
  if (n == 0) return std::size_t{0};
  if (a.taken < a.used) {
    const std::size_t k = std::min(n, a.used - a.taken);
    std::memcpy(buf, a.bytes.data() + a.taken, k);
    a.taken += k;
    if (a.taken == a.used) {
      a.bytes = std::string();
      a.used = a.taken = 0;
    }
    return k;
  }
  if (a.broken) {
    s.failed = true;
    return Error{EPROTO, "http: malformed request body"};
  }
  if (p.is_done()) return std::size_t{0};
  if (!p.content_length_remaining() && c.in.cap < ConnectionBuffer::forBodies) {
    // A chunked body is read in large steps; the buffer shrinks again after
    // the request.
    c.in.moveTo(ConnectionBuffer::forBodies);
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
    if (s.bufferedOnly) return Error{EWOULDBLOCK, "http: body not here yet"};
    if (s.continuePending) {
      s.continuePending = false;
      // Once the final status is decided, an interim one may not follow.
      const bool allowed = s.reply == nullptr || !s.reply->headerWritten();
      if (allowed && !sendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        s.failed = true;
        return Error{EPIPE, "http: connection closed"};
      }
    }
    // A body of known length goes from the socket straight into the
    // caller's buffer, as much as it has room for: one copy less than
    // through the connection's buffer, and far fewer reads. The parser then
    // counts the bytes where they are.
    ReadResult r;
    if (const auto remaining = p.content_length_remaining(); remaining && c.in.size() == 0) {
      std::size_t got = 0;
      r = receive(c.fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, *remaining)), got);
      if (r == ReadResult::Data) {
        boost::beast::error_code ec;
        p.put(boost::asio::const_buffer(buf, got), ec);
        if (ec && ec != http::error::need_more) {
          s.failed = true;
          return Error{EPROTO, "http: malformed request body: " + ec.message()};
        }
        return checkRate(s, got, p.got);
      }
    } else {
      const std::size_t before = c.in.size();
      r = readMore(c, kHeadBytesLimit);
      if (r == ReadResult::Data) {
        if (auto slow = checkRate(s, c.in.size() - before, 0); !slow) return slow;
      }
    }
    switch (r) {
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

}  // namespace

bool expectsContinue(const Request& req) {
  return req.versionMinor >= 1 && equalsIgnoreAsciiCase(req.headers.get("Expect"), "100-continue");
}

bool serveRequest(Connection& c, const Router& router) {
  Request& req = c.pending->req;
  RequestParser& parser = c.pending->parser;
  BodyAhead& ahead = c.pending->ahead;
  BodyState bodyState{&c, &parser, &ahead};
  BodyReader reader = [&bodyState](char* buf, std::size_t n) { return readBody(bodyState, buf, n); };
  if (!parser.is_done() || ahead.used > 0 || ahead.broken) {
    req.body = &reader;
    bodyState.continuePending = !parser.is_done() && expectsContinue(req) && !ahead.continueSent;
  }

  req.secure = isTlsConnection(c.fd);
  Reply reply(c.fd, req.method == "HEAD", req.versionMinor, parser.keep_alive());
  reply.onHeld(c.held);
  bodyState.reply = &reply;
  serveGuarded(router, reply, req);

  if (!parser.is_done() && ahead.plan == BodyPlan::Unread) {
    // Served without a look at the body: what is already here is dropped,
    // nothing more is waited for.
    bodyState.bufferedOnly = true;
    char scratch[4096];
    while (!bodyState.failed && !parser.is_done()) {
      auto n = readBody(bodyState, scratch, sizeof scratch);
      if (!n || *n == 0) break;
    }
    if (!parser.is_done()) reply.setCloseAfter();
  } else if (!parser.is_done()) {
    const auto remaining = parser.content_length_remaining();
    if (bodyState.continuePending || bodyState.failed || (remaining && *remaining > drainLimit)) {
      // The client never got leave to send the body, the body is broken,
      // or it is too long to wait for.
      reply.setCloseAfter();
    } else {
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
  c.pending.reset();
  if (reply.closeAfter()) return false;
  c.in.shrink();
  return true;
}

void answerHeadError(Connection& c, HeadStatus status) {
  if (status == HeadStatus::TooLarge) {
    replyPlainError(c.fd, 431, "431 Request Header Fields Too Large");
  } else if (status == HeadStatus::Unsupported) {
    replyPlainError(c.fd, 501, "501 Not Implemented");
  } else {
    replyPlainError(c.fd, 400, "400 Bad Request");
  }
}

void answerTooManyBodies(Connection& c) {
  replyPlainError(c.fd, 503, "503 Too many requests with bodies at once from this address");
}

void closeGracefully(int fd) {
  transportRelease(fd);
  ::shutdown(fd, SHUT_WR);
  constexpr std::size_t scratchBytes = 4096;
  auto scratch = std::make_unique_for_overwrite<char[]>(scratchBytes);
  std::size_t drained = 0;
  pollfd p{fd, POLLIN, 0};
  // Bounded in bytes and in time, so a trickling client cannot hold the
  // worker here.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (drained < drainLimit && std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 500) <= 0) break;
    const ssize_t n = ::recv(fd, scratch.get(), scratchBytes, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void prepareSocket(int fd, const ServerLimits& limits) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto ms = limits.ioDeadline.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void serveConnection(int fd, const Router& router, const std::string& peer, const ServerLimits& limits) {
  prepareSocket(fd, limits);
  Connection c;
  c.fd = fd;
  c.peer = peer;
  c.limits = &limits;
  for (;;) {
    HeadStatus status = parseHead(c.in, c.pending, c.peer);
    while (status == HeadStatus::Incomplete) {
      const ReadResult r = readMore(c, kHeadBytesLimit + 1);
      if (r == ReadResult::Failed && errno == EMSGSIZE) {
        status = HeadStatus::TooLarge;
        break;
      }
      if (r != ReadResult::Data) {
        ::close(fd);
        return;
      }
      status = parseHead(c.in, c.pending, c.peer);
    }
    if (status != HeadStatus::Complete) {
      answerHeadError(c, status);
      break;
    }
    bool gone = false;
    while (!gone && takeBody(c, router) == Intake::Waiting) gone = readMore(c, ConnectionBuffer::forBodies) != ReadResult::Data;
    if (gone) {
      ::close(fd);
      return;
    }
    if (!serveRequest(c, router)) break;
  }
  closeGracefully(fd);
}

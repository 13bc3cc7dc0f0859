#include "server/body_intake.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>

#include "server/tls.hpp"

namespace {

namespace http = boost::beast::http;

// Room for a body of unknown length grows from this, doubling.
constexpr std::size_t firstStep = 4096;

}  // namespace

Intake takeBody(Connection& c, const Router& router) {
  PendingRequest& p = *c.pending;
  BodyAhead& a = p.ahead;
  RequestParser& parser = p.parser;
  const auto length = parser.content_length();
  if (!a.planned) {
    a.planned = true;
    a.plan = router.planBody(p.req);
    if (a.plan == BodyPlan::Buffer && length && *length > kLoopBodyLimit) a.plan = BodyPlan::Stream;
  }
  if (parser.is_done() || a.plan != BodyPlan::Buffer || a.broken) return Intake::Ready;
  while (c.in.size() > 0 && !parser.is_done()) {
    if (a.used == a.bytes.size()) {
      // One byte past the limit tells a body that fits from a longer one.
      if (a.used > kLoopBodyLimit) return Intake::Ready;
      std::size_t want = length ? static_cast<std::size_t>(*length) : std::max(a.used * 2, firstStep);
      a.bytes.resize(std::min(want, kLoopBodyLimit + 1));
    }
    parser.out = a.bytes.data() + a.used;
    parser.outLeft = a.bytes.size() - a.used;
    parser.got = 0;
    boost::beast::error_code ec;
    const std::size_t consumed = parser.put(boost::asio::const_buffer(c.in.data(), c.in.size()), ec);
    c.in.consume(consumed);
    a.used += parser.got;
    if (ec == http::error::need_buffer) ec = {};
    if (ec && ec != http::error::need_more) {
      // The handler hears of it when it reads past the good part.
      a.broken = true;
      return Intake::Ready;
    }
    if (ec || (consumed == 0 && parser.got == 0)) break;
  }
  if (parser.is_done() || a.used > kLoopBodyLimit) return Intake::Ready;
  if (!a.continueSent && expectsContinue(p.req)) {
    // The client waits for leave before it sends the body. Few bytes on a
    // socket that has sent nothing yet: they fit its buffer.
    constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec iov{const_cast<char*>(interim.data()), interim.size()};
    transportSendv(c.fd, &iov, 1, 0);
    a.continueSent = true;
  }
  return Intake::Waiting;
}

bool bodyLeftOnSocket(const Connection& c) {
  return c.pending && !c.pending->parser.is_done() && !c.pending->ahead.broken;
}

bool bodyTooSlow(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed, const ServerLimits& limits) {
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) - limits.bodyGrace;
  if (late.count() <= 0) return false;
  return bytes * 1000 < static_cast<std::uint64_t>(late.count()) * limits.minBodyRate;
}

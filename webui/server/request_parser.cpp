#include "server/request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <cstring>

namespace http = boost::beast::http;

RequestParser::RequestParser(Request& r) : req(r) {
  header_limit(static_cast<std::uint32_t>(kHeadBytesLimit));
  body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                                    int version, boost::beast::error_code& ec) {
  req.method.assign(method.data(), method.size());
  req.versionMinor = version == 10 ? 0 : 1;
  if (!req.setTarget(std::string_view(target.data(), target.size()))) ec = http::error::bad_target;
}

void RequestParser::on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                                  boost::beast::error_code& ec) {
  // Chunked trailers arrive here too; handlers never see them.
  if (is_header_done()) return;
  if (++fields > kHeadFieldsLimit) {
    ec = http::error::header_limit;
    return;
  }
  req.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
  return take(body, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code& ec) {
  return take(body, ec);
}

std::size_t RequestParser::take(boost::beast::string_view body, boost::beast::error_code& ec) {
  const std::size_t n = std::min(body.size(), outLeft);
  // Bytes read straight into the reader's buffer are already in place.
  if (n > 0 && out != body.data()) std::memmove(out, body.data(), n);
  out += n;
  outLeft -= n;
  got += n;
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

PendingRequest::PendingRequest() : parser(req) {}

void ConnectionBuffer::consume(std::size_t n) {
  begin += n;
  if (begin == end) begin = end = 0;
}

void ConnectionBuffer::moveTo(std::size_t newCap) {
  auto fresh = std::make_unique_for_overwrite<char[]>(newCap);
  if (size() > 0) std::memcpy(fresh.get(), data(), size());
  end = size();
  begin = 0;
  mem = std::move(fresh);
  cap = newCap;
}

bool ConnectionBuffer::makeRoom(std::size_t maxBytes) {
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

void ConnectionBuffer::release() {
  mem.reset();
  cap = begin = end = 0;
}

void ConnectionBuffer::shrink() {
  if (cap > initial && size() <= initial) moveTo(initial);
}

HeadStatus parseHead(ConnectionBuffer& in, std::unique_ptr<PendingRequest>& pending, const std::string& peer) {
  if (!pending) {
    // Some clients end a POST body with an extra CRLF; blank lines before a
    // request line are skipped (RFC 9112, section 2.2).
    while (in.size() > 0 && (in.data()[0] == '\r' || in.data()[0] == '\n')) in.consume(1);
    if (in.size() == 0) return HeadStatus::Incomplete;
    pending = std::make_unique<PendingRequest>();
    pending->req.peerAddress = peer;
  }
  RequestParser& p = pending->parser;
  if (p.is_header_done()) return HeadStatus::Complete;
  if (in.size() == 0) return HeadStatus::Incomplete;
  boost::beast::error_code ec;
  const std::size_t used = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
  in.consume(used);
  if (!ec && p.is_header_done()) return HeadStatus::Complete;
  if (ec == http::error::header_limit) return HeadStatus::TooLarge;
  if (ec && ec != http::error::need_more) return HeadStatus::Malformed;
  return HeadStatus::Incomplete;
}

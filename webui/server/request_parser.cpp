#include "server/request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <cstring>

#include "base/text.hpp"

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

void RequestParser::on_field_impl(http::field f, boost::beast::string_view name, boost::beast::string_view value,
                                  boost::beast::error_code& ec) {
  // Chunked trailers arrive here too; handlers never see them.
  if (is_header_done()) return;
  if (++fields > kHeadFieldsLimit) {
    ec = http::error::header_limit;
    return;
  }
  if (f == http::field::transfer_encoding) transferCoded = true;
  if (f == http::field::host) ++hosts;
  req.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  // Two Host fields could send a proxy and the host check here to
  // different names (RFC 9112, section 3.2).
  if (hosts > 1) {
    ec = http::error::bad_value;
    return;
  }
  if (!transferCoded) return;
  // Beast reads a body as chunked only when chunked is the last coding, and
  // otherwise as no body at all, so the bytes that follow would be taken
  // for the next request. A proxy in front may frame the same bytes
  // another way, so anything but one chunked coding, last, is refused and
  // the connection closed (RFC 9112, sections 6.1 and 6.3): 501 where
  // chunked frames the body but other codings come before it, 400
  // otherwise. HTTP/1.0 has no transfer codings at all.
  std::size_t codings = 0;
  std::size_t chunkedCount = 0;
  bool chunkedLast = false;
  for (const auto& [k, v] : req.headers.all()) {
    if (!equalsIgnoreAsciiCase(k, "Transfer-Encoding")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const std::string_view item = nextListItem(rest);
      if (item.empty()) continue;
      ++codings;
      chunkedLast = equalsIgnoreAsciiCase(item, "chunked");
      if (chunkedLast) ++chunkedCount;
    }
  }
  if (req.versionMinor == 0 || chunkedCount != 1 || !chunkedLast || !chunked()) {
    ec = http::error::bad_transfer_encoding;
  } else if (codings > 1) {
    unsupportedCoding = true;
    ec = http::error::bad_transfer_encoding;
  }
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
  if (ec && p.unsupportedCoding) return HeadStatus::Unsupported;
  if (ec && ec != http::error::need_more) return HeadStatus::Malformed;
  return HeadStatus::Incomplete;
}

#pragma once
// Beast's push parser, adapted: it fills a Request directly and copies body
// bytes straight into the reader's buffer, so no intermediate message object
// is built. Heads are fed piecewise as bytes arrive.
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/body_plan.hpp"
#include "server/request.hpp"

// Limits on one request head; beyond either the answer is 431.
inline constexpr std::size_t kHeadBytesLimit = 64 * 1024;
inline constexpr std::size_t kHeadFieldsLimit = 100;

struct RequestParser final : boost::beast::http::basic_parser<true> {
  explicit RequestParser(Request& r);

  Request& req;
  std::size_t fields = 0;
  char* out = nullptr;
  std::size_t outLeft = 0;
  std::size_t got = 0;
  // Set while the head is read: a Transfer-Encoding field was seen; a
  // coding other than chunked was named (answered 501, not 400); the
  // number of Host fields.
  bool transferCoded = false;
  bool unsupportedCoding = false;
  std::size_t hosts = 0;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}
  std::size_t take(boost::beast::string_view body, boost::beast::error_code& ec);
};

// What became of a request's body before its handler ran.
struct BodyAhead {
  bool planned = false;
  BodyPlan plan = BodyPlan::Buffer;
  std::string bytes;  // decoded body read ahead: the first `used` bytes
  std::size_t used = 0;
  std::size_t taken = 0;  // of those, handed to the handler
  bool broken = false;    // its framing failed while it was read ahead
  bool continueSent = false;
};

// A request from its first byte on: the Request and the parser filling it.
// On the heap, so an idle connection holds neither.
struct PendingRequest {
  PendingRequest();
  Request req;
  RequestParser parser;
  BodyAhead ahead;
};

// Input bytes of one connection: none while idle, small for a head, grown
// for a large head or a body and shrunk again between requests.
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
  void consume(std::size_t n);
  void moveTo(std::size_t newCap);
  // Makes room to read into; false when the buffer may not grow further.
  bool makeRoom(std::size_t maxBytes);
  void release();
  void shrink();
};

// TooLarge is answered 431, Malformed 400 and Unsupported (a transfer
// coding other than chunked) 501; each closes the connection.
enum class HeadStatus { Incomplete, Complete, TooLarge, Malformed, Unsupported };

inline bool isHeadError(HeadStatus s) { return s != HeadStatus::Incomplete && s != HeadStatus::Complete; }

// Feeds what `in` holds to the request in progress (*pending, created at the
// first byte that is not a blank line before a request line) and says how
// far the head has come. peer fills Request::peerAddress.
HeadStatus parseHead(ConnectionBuffer& in, std::unique_ptr<PendingRequest>& pending, const std::string& peer);

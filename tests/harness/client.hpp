#pragma once
// A raw HTTP/1.1 client over a socket to the server on port 3334.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;                                          // de-chunked
  bool chunked = false;
  std::string raw;                                  // status line, headers and body bytes as received
  std::string header(std::string_view name) const;  // first value, case-insensitive, "" if none
  bool has(std::string_view name) const;
  int count(std::string_view name) const;
};

// One client connection to 127.0.0.1:3334.
class Connection {
 public:
  Connection();  // connects (fails the test on error)
  // To host (an IPv4 or IPv6 literal such as "::1"), from the local address
  // source when one is given ("127.0.0.2").
  explicit Connection(const std::string& host, const std::string& source = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  void send(std::string_view bytes);
  // Reads one response (Content-Length, chunked, or until close). headRequest:
  // the response carries no body. An interim 1xx response is returned as it
  // is; call read() again for the final one.
  Response read(bool headRequest = false);
  // Reads until the peer closes; returns everything.
  std::string readAll();
  // For event streams: reads the status line and headers, then returns.
  Response readHead();
  // After readHead on a chunked reply: the next complete chunk's data, or
  // nullopt at the end of the body / on close / on timeout.
  std::optional<std::string> readChunk(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();
  int fd() const { return fd_; }

 private:
  ssize_t fill(std::chrono::steady_clock::time_point deadline);
  bool parseHead(Response& r, std::chrono::steady_clock::time_point deadline);
  int nextChunk(std::string& data, std::string* raw, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

// One request on a new connection. extra: further header lines, each ending
// in "\r\n".
Response get(std::string_view target, std::string_view extra = "");
Response head(std::string_view target, std::string_view extra = "");
Response post(std::string_view target, std::string_view body,
              std::string_view contentType = "application/json", std::string_view extra = "");
Response request(std::string_view method, std::string_view target, std::string_view body = "",
                 std::string_view extra = "");
// Logs in with password and returns the session token the cookie carries
// (fails the test, and returns "", when none is set).
std::string login(std::string_view password);
// The request header line that sends token as the session cookie.
std::string cookieHeader(std::string_view token);
// Sends raw bytes on a new connection and reads one response.
Response raw(std::string_view bytes, bool headRequest = false);

// The "data: ..." events of an event-stream body, in order, without the
// "data: " prefix and the blank line.
std::vector<std::string> events(std::string_view body);

}  // namespace harness

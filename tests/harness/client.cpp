/*
 * Speaks HTTP/1.1 to the server over plain sockets, so tests see the exact bytes of a reply. The
 * free helpers build a request, open a Connection for it and return the parsed Response. Inside a
 * Connection, fill is the one place that receives: it appends to pending_, and the parsing methods
 * cut heads, chunks and bodies off its front, leaving the rest for the next read. Calls must
 * therefore follow the order of the stream, a head before its chunks. Most network errors are
 * recorded as test failures, and the call then returns what it has.
 */
#include "harness/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <cerrno>
#include <cstring>

#include "harness/internal.hpp"

namespace harness {

namespace {

// Ignores case, as header names require. The casts matter because tolower is undefined for
// negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Stops at 0 once the deadline has passed, because poll takes a negative timeout as a wait without
// end.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Above the 30 s a hung board may hold a request, on a busy machine.
constexpr auto readTimeout = std::chrono::seconds(60);

}  // namespace

// host and source: IPv4 or IPv6 literals; source may be empty.
int connectTo(unsigned short port, const std::string& host, const std::string& source) {
  // Large enough for either address family; addrLen later tells connect how much of it is used.
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  // A colon occurs in IPv6 literals but not in IPv4 ones, so it is enough to choose the family.
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return -1;
    addrLen = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
    addrLen = sizeof a;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Binding without a port lets the kernel choose one and fixes only the source address. A source
  // given with an IPv6 host is ignored.
  if (!source.empty() && !v6) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  // A listener with a full backlog drops the handshake and a plain connect
  // would retry for minutes; a test must fail instead of hanging.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    err = errno;
    // A non-blocking connect usually reports that it is under way; poll then waits up to 10
    // seconds for it to finish.
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int r;
      while ((r = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      // A writable socket only means that the attempt has ended, so SO_ERROR has to tell whether
      // it succeeded. It stores 0 in err on success.
      if (r == 0) {
        err = ETIMEDOUT;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
  }
  if (err != 0) {
    ::close(fd);
    // close may change errno, so the cause is put back for the caller's message.
    errno = err;
    return -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  // Sends small writes at once instead of holding them back to be joined, so a request sent in
  // pieces is not delayed.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// ---------------------------------------------------------------- Response

std::string Response::header(std::string_view name) const {
  // The first match wins, and a missing header looks the same as an empty one; has tells them
  // apart.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool Response::has(std::string_view name) const { return count(name) > 0; }

int Response::count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------- Connection

Connection::Connection() {
  fd_ = connectTo(serverPort);
  // The failure does not stop the test. fd_ stays negative, so a later send reports a failure and
  // fill returns 0 instead of waiting.
  if (fd_ < 0) ADD_FAILURE() << sysError("connect 127.0.0.1:3334");
}

Connection::Connection(const std::string& host, const std::string& source) {
  fd_ = connectTo(serverPort, host, source);
  if (fd_ < 0) ADD_FAILURE() << sysError("connect " + host + " port 3334 from " + (source.empty() ? "any" : source));
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing; the number may belong to another
  // descriptor by then.
  fd_ = -1;
}

void Connection::send(std::string_view bytes) {
  if (fd_ < 0) {
    ADD_FAILURE() << "send on a closed connection";
    return;
  }
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. The kernel may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << sysError("send");
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends what arrives within the time left to pending_. 0: closed or
// failed, -1: timed out, else the byte count.
ssize_t Connection::fill(Clock::time_point deadline) {
  if (fd_ < 0) return 0;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    break;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A reset counts as a close too, and closedByPeer relies on this flag afterwards.
      eof_ = true;
      return 0;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return n;
  }
}

// Reads until the blank line, moves the head out of pending_ and fills in status, reason and
// headers. Body bytes that arrived with the head stay in pending_ for the caller.
bool Connection::parseHead(Response& r, Clock::time_point deadline) {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = fill(deadline);
    if (n == 0) {
      // A close before any byte is no failure here: the caller gets an empty Response and can
      // judge it. Only a head cut off midway is reported.
      if (!pending_.empty()) ADD_FAILURE() << "connection closed inside a response head: " << pending_;
      return false;
    }
    if (n < 0) {
      ADD_FAILURE() << "timed out waiting for a response head; received so far: " << pending_;
      return false;
    }
  }
  const std::string head = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  r.raw = head;
  std::size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  const auto sp1 = statusLine.find(' ');
  if (sp1 == std::string::npos) {
    ADD_FAILURE() << "bad status line: " << statusLine;
    return false;
  }
  const auto sp2 = statusLine.find(' ', sp1 + 1);
  // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so this takes 3 characters from 9. Without a
  // second space the length wraps to a huge value and substr stops at the end of the line.
  r.status = std::atoi(statusLine.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
  r.reason = sp2 == std::string::npos ? "" : statusLine.substr(sp2 + 1);
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos);
    // A line end right at pos is the blank line that closes the head.
    if (next == pos || next == std::string::npos) break;
    const std::string_view line(head.data() + pos, next - pos);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimOws(line.substr(colon + 1))));
    }
    pos = next + 2;
  }
  r.chunked = r.header("Transfer-Encoding").find("chunked") != std::string::npos;
  return true;
}

// One chunk from pending_: 1 with data, 0 at the last chunk, -1 on failure.
int Connection::nextChunk(std::string& data, std::string* raw, Clock::time_point deadline) {
  std::size_t lineEnd;
  while ((lineEnd = pending_.find("\r\n")) == std::string::npos) {
    if (fill(deadline) <= 0) return -1;
  }
  // The size is hexadecimal, so "1a" means 26. Parsing stops at the first other character, which
  // skips a chunk extension after a semicolon.
  const unsigned long size = std::strtoul(pending_.substr(0, lineEnd).c_str(), nullptr, 16);
  if (size == 0) {
    // Last chunk, optional trailers, blank line.
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n", lineEnd)) == std::string::npos &&
           pending_.compare(lineEnd, 2, "\r\n") != 0) {
      if (fill(deadline) <= 0) return -1;
    }
    std::size_t total = pending_.compare(lineEnd, 4, "\r\n\r\n") == 0 ? lineEnd + 4 : end + 4;
    if (raw != nullptr) raw->append(pending_, 0, total);
    pending_.erase(0, total);
    return 0;
  }
  // Waits for the size line, the data and both line ends before taking anything. For
  // "5\r\nhello\r\n" lineEnd is 1 and the sum is 10, the full length.
  while (pending_.size() < lineEnd + 2 + size + 2) {
    if (fill(deadline) <= 0) return -1;
  }
  data.assign(pending_, lineEnd + 2, size);
  const std::size_t total = lineEnd + 2 + size + 2;
  if (raw != nullptr) raw->append(pending_, 0, total);
  pending_.erase(0, total);
  return 1;
}

// One deadline covers the whole response, however many pieces it comes in. The body's end is found
// by chunks, by Content-Length or by the close, in that order.
Response Connection::read(bool headRequest) {
  Response r;
  const auto deadline = Clock::now() + readTimeout;
  if (!parseHead(r, deadline)) return r;
  // Such replies end with the head even if they announce a Content-Length, as a reply to HEAD may.
  // Without this test the read would wait for bytes that do not come.
  const bool noBody =
      headRequest || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (noBody) return r;
  if (r.chunked) {
    std::string data;
    for (;;) {
      const int got = nextChunk(data, &r.raw, deadline);
      if (got == 1) {
        // The body gets only the data, while raw also keeps the size lines as they were sent.
        r.body += data;
        continue;
      }
      if (got < 0) ADD_FAILURE() << "chunked body ended early; body so far: " << r.body;
      break;
    }
    return r;
  }
  if (r.has("Content-Length")) {
    const std::size_t len = std::strtoull(r.header("Content-Length").c_str(), nullptr, 10);
    while (pending_.size() < len) {
      const ssize_t n = fill(deadline);
      if (n <= 0) {
        ADD_FAILURE() << "body shorter than Content-Length " << len << ": got " << pending_.size();
        break;
      }
    }
    // After a failure this takes what did arrive; otherwise bytes beyond the body stay for the
    // next response.
    const std::size_t take = std::min(len, pending_.size());
    r.body = pending_.substr(0, take);
    pending_.erase(0, take);
    r.raw += r.body;
    return r;
  }
  // No framing: the body runs to the close.
  while (fill(deadline) > 0) {
  }
  r.body = pending_;
  r.raw += pending_;
  pending_.clear();
  return r;
}

// Returns the bytes unparsed, including those left over from earlier reads. It ends at the close
// or at the time limit and reports neither.
std::string Connection::readAll() {
  const auto deadline = Clock::now() + readTimeout;
  while (fill(deadline) > 0) {
  }
  std::string all = std::move(pending_);
  pending_.clear();
  return all;
}

// Leaves the body unread, so a test can follow a stream with readChunk.
Response Connection::readHead() {
  Response r;
  parseHead(r, Clock::now() + readTimeout);
  return r;
}

// The end of the stream, a close and a timeout all give nullopt. A partly received chunk stays in
// pending_, so a later call can still complete it.
std::optional<std::string> Connection::readChunk(std::chrono::milliseconds timeout) {
  std::string data;
  if (nextChunk(data, nullptr, Clock::now() + timeout) == 1) return data;
  return std::nullopt;
}

// Data that arrives while waiting is kept in pending_ and does not count as an answer; only the
// close or the timeout ends the wait.
bool Connection::closedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (eof_) return true;
  for (;;) {
    const ssize_t n = fill(deadline);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// ---------------------------------------------------------------- helpers

Response request(std::string_view method, std::string_view target, std::string_view body,
                 std::string_view extra) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost:3334\r\n");
  // POST and PUT state their length even when it is 0, so the server knows that no body follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  // Each line in extra must bring its own line end, since the next one written here is the blank
  // line that ends the head.
  req.append(extra).append("\r\n").append(body);
  Connection c;
  c.send(req);
  return c.read(method == "HEAD");
}

Response get(std::string_view target, std::string_view extra) { return request("GET", target, "", extra); }

Response head(std::string_view target, std::string_view extra) { return request("HEAD", target, "", extra); }

Response post(std::string_view target, std::string_view body, std::string_view contentType,
              std::string_view extra) {
  std::string headers;
  if (!contentType.empty()) headers.append("Content-Type: ").append(contentType).append("\r\n");
  headers.append(extra);
  return request("POST", target, body, headers);
}

Response raw(std::string_view bytes, bool headRequest) {
  Connection c;
  c.send(bytes);
  return c.read(headRequest);
}

std::vector<std::string> events(std::string_view body) {
  std::vector<std::string> out;
  std::string current;
  // Tells an event with empty data from no event: "data:" and a blank line give one empty string,
  // a blank line alone gives nothing.
  bool inEvent = false;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty()) {
      if (inEvent) out.push_back(current);
      current.clear();
      inEvent = false;
      continue;
    }
    // Lines of other fields and comments are skipped. Several data lines make one event joined by
    // newlines, so "data: a" and "data: b" give "a\nb".
    if (line.rfind("data:", 0) == 0) {
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (inEvent) current.push_back('\n');
      current.append(value);
      inEvent = true;
    }
  }
  // Keeps an event that the end of the body cut off before its blank line.
  if (inEvent) out.push_back(current);
  return out;
}

}  // namespace harness

namespace harness {

std::string login(std::string_view password) {
  // The password goes into the JSON unescaped, so it must not contain quotes or backslashes.
  const Response r = post("/api/login", "{\"password\":\"" + std::string(password) + "\"}");
  static const std::regex set("auth_token=([0-9a-f]{64});.*");
  std::smatch m;
  const std::string header = r.header("Set-Cookie");
  // The whole header has to match: 64 lower-case hex digits and then a semicolon. Otherwise the
  // failure is recorded and the token is empty.
  if (r.status != 200 || !std::regex_match(header, m, set)) {
    ADD_FAILURE() << r.raw;
    return "";
  }
  return m[1];
}

// Ends with its own line end, so it can be passed as extra.
std::string cookieHeader(std::string_view token) { return "Cookie: auth_token=" + std::string(token) + "\r\n"; }

}  // namespace harness

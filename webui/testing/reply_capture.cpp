/*
 * Drives handlers in memory and takes apart the bytes they produce. Both run overloads end in
 * capture, which lets the handler write to a string-backed reply, finishes it and hands the bytes
 * to parseReply. Failed expectations are recorded through gtest, so these helpers belong inside a
 * running test.
 */
#include "testing/reply_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace testcap {

// The sizes are compared first, so "Set" doesn't count "Set-Cookie", and strncasecmp gets a length
// because a string_view need not end in a null.
int Captured::count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers.all()) {
    n += k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0;
  }
  return n;
}

Captured parseReply(const std::string& bytes) {
  Captured c;
  const auto end = bytes.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << bytes;
  // EXPECT_NE records the failure but doesn't leave the function.
  if (end == std::string::npos) return c;
  std::size_t pos = bytes.find("\r\n");
  c.statusLine = bytes.substr(0, pos);
  c.status = std::stoi(c.statusLine.substr(9, 3));
  pos += 2;
  // The last header's own line break starts at end, so pos reaches end + 2 after it; a head
  // without headers starts there and skips the loop.
  while (pos < end + 2) {
    const auto next = bytes.find("\r\n", pos);
    const std::string line = bytes.substr(pos, next - pos);
    const auto colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    c.headers.add(line.substr(0, colon), line.substr(colon + 2));
    pos = next + 2;
  }
  c.rawBody = bytes.substr(end + 4);
  if (c.headers.get("Transfer-Encoding") != "chunked") {
    c.body = c.rawBody;
    return c;
  }
  std::size_t at = 0;
  for (;;) {
    const auto eol = c.rawBody.find("\r\n", at);
    if (eol == std::string::npos) break;
    const std::size_t n = std::stoul(c.rawBody.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    c.body.append(c.rawBody, eol + 2, n);
    // Steps over the size line, data and closing line break: in "5\r\nhello\r\n0\r\n\r\n", eol is
    // 1 and the next size is at 10.
    at = eol + 2 + n + 2;
  }
  return c;
}

Request makeRequest(std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  Request r;
  r.method = std::string(method);
  EXPECT_TRUE(r.setTarget(target)) << target;
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

Captured capture(const std::function<void(Reply&)>& fill, bool head) {
  std::string out;
  Reply reply(&out, head);
  fill(reply);
  reply.finish();
  return parseReply(out);
}

Captured run(const Handler& handler, const Request& request, Headers preset) {
  return capture(
      [&](Reply& reply) {
        for (const auto& [k, v] : preset.all()) reply.headers().add(k, v);
        handler(reply, request);
      },
      request.method == "HEAD");
}

Captured run(const Handler& handler, std::string_view method, std::string_view target,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  return run(handler, makeRequest(method, target, headers));
}

BodyReader bodyFrom(std::string data, std::size_t piece, bool failAtEnd) {
  // On the heap, so that copies of the reader share one position.
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), piece, failAtEnd, pos](char* buf, std::size_t n) -> Result<std::size_t> {
    if (*pos == data.size() && failAtEnd) return Error{EPIPE, "unexpected EOF"};
    // Five bytes with piece 2 come as 2, 2, 1, then 0 for the end.
    const std::size_t k = std::min({n, piece, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

}  // namespace testcap

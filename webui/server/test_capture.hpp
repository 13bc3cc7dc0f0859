/*
 * A request is built, handed to the handler with a Reply that writes into a string, and the
 * finished bytes are split into status, headers and body. Chunked bodies are joined again, so
 * tests compare plain content however it was sent.
 */
#pragma once
// Unit-test helper: runs a handler against an in-memory Reply and parses
// what would have gone out on the wire.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/headers.hpp"
#include "server/reply.hpp"
#include "server/request.hpp"
#include "server/router.hpp"

namespace testcap {

struct Captured {
  int status = 0;
  Headers headers;
  std::string body;
  std::string get(std::string_view name) const { return std::string(headers.get(name)); }
  bool has(std::string_view name) const { return headers.has(name); }
};

inline Captured parseReply(const std::string& bytes) {
  Captured c;
  const auto end = bytes.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << bytes;
  // EXPECT_NE records the failure but does not stop, so the function leaves here with status 0.
  if (end == std::string::npos) return c;
  std::size_t pos = bytes.find("\r\n");
  const std::string statusLine = bytes.substr(0, pos);
  // "HTTP/1.1 " is nine characters long, so the three digits start at offset 9.
  c.status = std::stoi(statusLine.substr(9, 3));
  pos += 2;
  // The last header line ends at end, which moves pos to end + 2 and stops the loop; a reply
  // without headers starts there.
  while (pos < end + 2) {
    const auto next = bytes.find("\r\n", pos);
    const std::string line = bytes.substr(pos, next - pos);
    const auto colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    c.headers.add(line.substr(0, colon), line.substr(colon + 2));
    pos = next + 2;
  }
  std::string body = bytes.substr(end + 4);
  if (c.headers.get("Transfer-Encoding") == "chunked") {
    std::string plain;
    std::size_t at = 0;
    for (;;) {
      const auto eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      // Sizes are in hex. For "5\r\nhello\r\n0\r\n", eol is 1 and n is 5; the data starts at 3 and
      // the next size line at 10.
      const std::size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      plain.append(body, eol + 2, n);
      at = eol + 2 + n + 2;
    }
    body = plain;
  }
  c.body = std::move(body);
  return c;
}

inline Request makeRequest(std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Request r;
  r.method = std::string(method);
  // A target that setTarget refuses fails the test, but the request is still returned.
  EXPECT_TRUE(r.setTarget(target)) << target;
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

inline Captured run(const Handler& handler, const Request& request, Headers preset = {}) {
  std::string out;
  Reply reply(&out, request.method == "HEAD");
  // Preset headers go in before the handler runs, so it finds them already on the reply.
  for (const auto& [k, v] : preset.all()) reply.headers().add(k, v);
  handler(reply, request);
  // Must come before parsing, so that a reply the handler left open is completed in out.
  reply.finish();
  return parseReply(out);
}

inline Captured run(const Handler& handler, std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return run(handler, makeRequest(method, target, headers));
}

}  // namespace testcap

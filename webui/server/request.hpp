#pragma once
// One HTTP request as handlers see it: no Beast or Asio types. The body is
// read on demand from the connection, so uploads stream.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "server/headers.hpp"

// Reads up to n bytes of the body into buf. Returns the count, 0 at the end
// of the body, or an Error when the connection failed or the body ended early.
using BodyReader = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

struct Request {
  std::string method;    // exactly as sent ("GET", "POST", ...)
  std::string target;    // the request-target as sent
  std::string rawPath;   // escaped path as sent (before "?")
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after "?", without it; empty when none
  bool hasQuery = false; // a "?" was present
  int versionMinor = 1;  // HTTP/1.x
  Headers headers;
  std::string peerAddress;  // the client socket's peer as text ("127.0.0.1", "::1"); IPv4-mapped addresses in plain IPv4 form
  BodyReader* body = nullptr;  // owned by the connection; null means no body
  bool secure = false;         // it came over TLS

  // First value of a query parameter, percent escapes and "+" decoded; the
  // name is matched exactly after decoding. nullopt when absent.
  std::optional<std::string> queryValue(std::string_view name) const;
  // Value of the first cookie with this name across all Cookie headers.
  std::optional<std::string> cookie(std::string_view name) const;
  // Reads up to n bytes of the body (0 at its end).
  Result<std::size_t> readSome(char* buf, std::size_t n) const;

  // Sets target and the parts taken from it (rawPath, path, rawQuery,
  // hasQuery). Accepts origin-form ("/a?b") and absolute-form
  // ("http://host/a?b"); false for any other form or a path that does not
  // decode. Also handy for building requests in unit tests.
  bool setTarget(std::string_view requestTarget);
};

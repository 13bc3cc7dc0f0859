#pragma once
// Bounded body reading for endpoints that hold a request body in memory, so
// that no client can make the server buffer without limit.
#include <cstddef>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "server/request.hpp"

struct BodyStart {
  std::string bytes;       // at most the limit
  bool truncated = false;  // the body held more, left unread
};

// A request record is a few hundred bytes; only its first JSON value counts,
// so a longer body is judged by its start.
inline constexpr std::size_t kMaxRecordBody = 1 << 20;

// Reads the body, keeping at most limit bytes. A read failure (the body
// ended early, the connection failed) is the Error.
Result<BodyStart> readBodyUpTo(const Request& request, std::size_t limit);

#pragma once
// Bounded body reading for endpoints that hold a request body in memory, so
// that no client can make the server buffer without limit.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/pages.hpp"
#include "base/result.hpp"
#include "server/reply.hpp"
#include "server/request.hpp"

// A body held in memory; a large one in huge pages (base/pages.hpp).
using BodyBytes = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;

struct BodyStart {
  BodyBytes bytes;         // at most the limit
  bool truncated = false;  // the body held more, left unread
};

// Reads the body, keeping at most limit bytes. A read failure (the body
// ended early, the connection failed) is the Error.
Result<BodyStart> readBodyUpTo(const Request& request, std::size_t limit);

namespace body_detail {
std::optional<BodyStart> readOrRefuse(const Request& request, Reply& reply, std::size_t limit,
                                      std::string_view badRequestText);
void refuseUndecoded(Reply& reply, bool truncated, const Error& error, std::string_view badRequestText);
}  // namespace body_detail

// The endpoints that take a body in memory go through one of the two readers
// below, which answer a body that cannot be taken themselves and return
// nullopt then: 400 with the failure's text (or badRequestText when given) for
// a body that cannot be read or does not decode, 413 "Request Entity Too
// Large" for one longer than limit that cannot be taken either.

// A record: only its first value counts, so a body longer than limit is
// judged by the part read: taken when that part decodes, 413 when it does
// not. decode takes the bytes and returns a Result.
template <class Decode>
auto readRecord(const Request& request, Reply& reply, std::size_t limit, Decode&& decode,
                std::string_view badRequestText = {})
    -> std::optional<std::remove_cvref_t<decltype(*decode(std::string_view{}))>> {
  auto body = body_detail::readOrRefuse(request, reply, limit, badRequestText);
  if (!body) return std::nullopt;
  auto decoded = decode(std::string_view(body->bytes));
  if (!decoded) {
    body_detail::refuseUndecoded(reply, body->truncated, decoded.error(), badRequestText);
    return std::nullopt;
  }
  return std::move(*decoded);
}

// A document must arrive whole: a body longer than limit is 413 at once.
// Returns the bytes; decoding them is the caller's.
std::optional<BodyBytes> readDocumentBody(const Request& request, Reply& reply, std::size_t limit);

#include "server/body.hpp"

#include <algorithm>
#include <charconv>

#include "server/replies.hpp"

namespace {

// The declared length of the body, when the request gives a plain one.
std::optional<std::size_t> declaredLength(const Request& request) {
  const std::string_view text = request.headers.get("Content-Length");
  std::size_t n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<BodyStart> readBodyUpTo(const Request& request, std::size_t limit) {
  BodyStart out;
  // A body of known length lands in one buffer of its size; one byte more
  // shows that it ended there. Without a length, the buffer grows in steps.
  constexpr std::size_t kStep = 64 * 1024;
  const std::optional<std::size_t> length = declaredLength(request);
  if (length && *length <= limit) out.bytes.reserve(*length + 1);
  // Filled up to `used`; the bytes after it are room, zeroed once as the
  // text grows. The room at most doubles what has arrived, so a client that
  // declares a large body and sends little costs little memory.
  std::size_t used = 0;
  for (;;) {
    if (used == out.bytes.size()) {
      // One byte past the limit tells a body of exactly `limit` bytes from
      // a longer one.
      std::size_t end = used + std::max(used, kStep);
      // Within the buffer while it has room, so that it is never moved.
      if (end > out.bytes.capacity() && out.bytes.capacity() > used) end = out.bytes.capacity();
      out.bytes.resize(std::min(end, limit + 1));
    }
    Result<std::size_t> got = request.readSome(out.bytes.data() + used, out.bytes.size() - used);
    if (!got) return got.error();
    used += *got;
    if (*got == 0) {
      out.bytes.resize(used);
      return out;
    }
    if (used > limit) {
      out.bytes.resize(limit);
      out.truncated = true;
      return out;
    }
  }
}

namespace body_detail {

std::optional<BodyStart> readOrRefuse(const Request& request, Reply& reply, std::size_t limit,
                                      std::string_view badRequestText) {
  Result<BodyStart> body = readBodyUpTo(request, limit);
  if (!body) {
    replyError(reply, 400, badRequestText.empty() ? std::string_view(body.error().message) : badRequestText);
    return std::nullopt;
  }
  return std::move(*body);
}

void refuseUndecoded(Reply& reply, bool truncated, const Error& error, std::string_view badRequestText) {
  // A cut-off body that still held a whole first value decodes as usual;
  // one that did not may have been fine whole.
  if (truncated) {
    replyError(reply, 413, "Request Entity Too Large");
  } else {
    replyError(reply, 400, badRequestText.empty() ? std::string_view(error.message) : badRequestText);
  }
}

}  // namespace body_detail

std::optional<BodyBytes> readDocumentBody(const Request& request, Reply& reply, std::size_t limit) {
  auto body = body_detail::readOrRefuse(request, reply, limit, {});
  if (!body) return std::nullopt;
  if (body->truncated) {
    replyError(reply, 413, "Request Entity Too Large");
    return std::nullopt;
  }
  return std::move(body->bytes);
}

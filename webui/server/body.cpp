#include "server/body.hpp"

#include <algorithm>

Result<BodyStart> readBodyUpTo(const Request& request, std::size_t limit) {
  BodyStart out;
  constexpr std::size_t kStep = 64 * 1024;
  for (;;) {
    const std::size_t used = out.bytes.size();
    // One byte past the limit tells a body of exactly `limit` bytes from a
    // longer one.
    out.bytes.resize(std::min(used + kStep, limit + 1));
    Result<std::size_t> got = request.readSome(out.bytes.data() + used, out.bytes.size() - used);
    if (!got) return got.error();
    out.bytes.resize(used + *got);
    if (*got == 0) return out;
    if (out.bytes.size() > limit) {
      out.bytes.resize(limit);
      out.truncated = true;
      return out;
    }
  }
}

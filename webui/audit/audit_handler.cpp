/*
 * Serves the audit trail one page at a time as JSON. The query's limit and before are checked
 * first, a bad value ending in a 400, and then passed to readTrail. A client sends the reply's
 * next back as before to get the following, older page.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "audit/audit.hpp"
#include "base/text.hpp"
#include "server/replies.hpp"

namespace audit {

namespace {

constexpr std::size_t kDefaultLimit = 100;
constexpr std::size_t kMaxLimit = 1000;

}  // namespace

void auditHandler(Reply& reply, const Request& request) {
  std::size_t limit = kDefaultLimit;
  if (const auto text = request.queryValue("limit")) {
    const auto n = parseDecimal(*text);
    if (!n || *n == 0) {
      replyError(reply, 400, "limit must be a whole number from 1 to 1000");
      return;
    }
    // A limit of 5000 is lowered to 1000, not rejected.
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxLimit));
  }
  std::optional<std::uint64_t> before;
  if (const auto text = request.queryValue("before")) {
    before = parseDecimal(*text);
    if (!before) {
      replyError(reply, 400, "before must be an entry id");
      return;
    }
  }
  const Page page = readTrail(before, limit);
  std::string out = "{\"entries\":[";
  for (std::size_t i = 0; i < page.entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Entries are stored as JSON objects, so they are joined without being encoded again.
    out.append(page.entries[i]);
  }
  out.append("],\"next\":");
  if (page.next) {
    appendNumber(out, *page.next);
  } else {
    out.append("null");
  }
  out.push_back('}');
  replyJSONText(reply, out);
}

}  // namespace audit

// GET /api/jobs/<id>/search: the lines of a job's whole log that match.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "jobs/endpoints.hpp"
#include "jobs/log_search.hpp"
#include "jobs/registry.hpp"
#include "server/replies.hpp"

namespace {

// Searches at once: each may hold a worker for its whole time limit, and
// the workers serve every other request too.
constexpr int kMaxSearches = 2;
// Counts the searches that hold a slot, across all workers; a refused request raises it for a
// moment too, before it takes its own step back.
std::atomic<int> searches{0};

// "0" or "1", missing meaning 0.
std::optional<bool> flag(const Request& request, std::string_view name) {
  // Any other text, such as "true", gives none, which the caller answers with 400.
  const auto v = request.queryValue(name);
  if (!v || *v == "0") return false;
  if (*v == "1") return true;
  return std::nullopt;
}

}  // namespace

// The parameters are judged first, then the job, then its log file, so a bad query is 400 even for
// a job that does not exist.
void jobLogSearchReply(Reply& reply, const Request& request, int id) {
  LogQuery query;
  query.text = request.queryValue("q").value_or("");
  if (query.text.empty()) {
    replyJSONError(reply, 400, "q, the text to look for, is missing or empty");
    return;
  }
  if (query.text.size() > kMaxQueryBytes) {
    replyJSONError(reply, 400, "q is longer than " + std::to_string(kMaxQueryBytes) + " bytes");
    return;
  }
  const auto regex = flag(request, "re");
  const auto matchCase = flag(request, "case");
  // This asks whether each flag could be read, not whether it is set: re=0 holds false and passes.
  if (!regex || !matchCase) {
    replyJSONError(reply, 400, "re and case are 0 or 1");
    return;
  }
  query.regex = *regex;
  query.matchCase = *matchCase;
  // Without limit or from, the query keeps the defaults that LogQuery gives it.
  if (const auto text = request.queryValue("limit")) {
    const auto n = parseDecimal(*text);
    if (!n || *n == 0 || *n > kMaxSearchLimit) {
      replyJSONError(reply, 400, "limit must be a whole number from 1 to " + std::to_string(kMaxSearchLimit));
      return;
    }
    query.limit = static_cast<std::size_t>(*n);
  }
  // Unlike limit, from may be 0 and has no upper bound here.
  if (const auto text = request.queryValue("from")) {
    const auto n = parseDecimal(*text);
    if (!n) {
      replyJSONError(reply, 400, "from must be a line number");
      return;
    }
    query.from = *n;
  }
  // A pattern that cannot be used is refused here, before a file is opened or a slot taken.
  Result<LineMatcher> matcher = makeMatcher(query);
  if (!matcher) {
    replyJSONError(reply, 400, matcher.error().message);
    return;
  }
  if (!findJob(id)) {
    replyJSONError(reply, 404, "No job " + std::to_string(id));
    return;
  }
  const std::string path = std::string(kRunsDir) + "/" + std::to_string(id) + ".log";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    replyJSONError(reply, 404,
                   "No log kept for job " + std::to_string(id) + ": " + fileError("open", path, errno));
    return;
  }
  // fetch_add returns the count before this request: with two searches running the third sees 2,
  // gives its place back and is refused. Testing and raising in one step keeps two requests from
  // both taking the last slot.
  if (searches.fetch_add(1) >= kMaxSearches) {
    searches.fetch_sub(1);
    ::close(fd);
    reply.headers().set("Retry-After", "1");
    replyJSONError(reply, 503, "Other searches are under way; try again in a moment");
    return;
  }
  Result<LogSearch> found = searchLog(fd, query, *matcher);
  // The slot goes back before the outcome is looked at, so a failed search frees it as well.
  searches.fetch_sub(1);
  ::close(fd);
  if (!found) {
    replyJSONError(reply, 500, found.error().message);
    return;
  }
  replyJSONText(reply, logSearchJSON(*found));
}

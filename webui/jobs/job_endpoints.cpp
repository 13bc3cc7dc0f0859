// The jobs API: the list, one event stream for every job, stop, and logs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "audit/audit.hpp"
#include "base/text.hpp"
#include "events/endpoints.hpp"
#include "server/replies.hpp"
#include "jobs/endpoints.hpp"
#include "jobs/job_events.hpp"
#include "jobs/registry.hpp"

namespace {

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  if (s.empty() || s.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void stopReply(Reply& reply, const Request& request, int id) {
  const StopOutcome out = stopJob(id);
  audit::record(request, "stop", out.found && out.wasRunning ? audit::Outcome::Ok : audit::Outcome::Failed,
                {{"job", id}});
  if (!out.found) {
    replyJSONError(reply, 404, "No job " + std::to_string(id));
    return;
  }
  if (!out.wasRunning) {
    replyJSONError(reply, 409, "Job " + std::to_string(id) + " has already ended: " + out.end);
    return;
  }
  json::Object o{{"id", id}, {"signal", out.signal}, {"ended", out.ended}, {"end", out.end}};
  // Still running after SIGKILL (a child stuck in the kernel, or output held
  // open by a process outside its group): accepted, not done.
  reply.writeHeader(out.ended ? 200 : 202);
  replyJSON(reply, o);
}

// Lines of a job's log served in one reply, at most: a reader that fell
// far behind asks again from where a reply ended.
constexpr std::uint64_t kRangeLines = 50000;
constexpr std::size_t kRangeBytes = 4u << 20;

void logHeaders(Reply& reply, std::uint64_t length) {
  reply.headers().set("Content-Type", "text/plain; charset=utf-8");
  reply.headers().set("X-Content-Type-Options", "nosniff");
  reply.headers().set("Content-Length", std::to_string(length));
}

// ?from=<n>&to=<m>: output lines n to m (counted from 1) of a job of this
// server's run, one per line, as many of them as the log holds and one reply
// carries. X-Log-Lines tells how many output lines the log holds now, and
// X-Log-Growing whether more may come (the job runs and its log is not cut).
void logRangeReply(Reply& reply, Job& job, int fd, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t last = to - from < kRangeLines ? to : from + kRangeLines - 1;  // from <= to
  Result<LogSpan> span = findLogLines(job.log, fd, from, last, kRangeBytes);
  if (!span) {
    replyJSONError(reply, 500, span.error().message);
    return;
  }
  logHeaders(reply, span->length);
  reply.headers().set("X-Log-Lines", std::to_string(span->held > 0 ? span->held - 1 : 0));
  reply.headers().set("X-Log-Growing", span->growing ? "1" : "0");
  reply.writeHeader(200);
  if (span->length > 0) reply.sendFile(fd, span->offset, span->length);
}

void logReply(Reply& reply, const Request& request, int id) {
  const std::optional<std::string> fromText = request.queryValue("from");
  const std::optional<std::string> toText = request.queryValue("to");
  std::optional<std::uint64_t> from;
  std::optional<std::uint64_t> to;
  const bool ranged = fromText || toText;
  if (ranged) {
    from = parseNumber<std::uint64_t>(fromText.value_or(""));
    to = toText ? parseNumber<std::uint64_t>(*toText) : std::optional<std::uint64_t>(UINT64_MAX);
    if (!from || !to || *from < 1 || *to < *from) {
      replyJSONError(reply, 400, "from and to are output line numbers, counted from 1, with from <= to");
      return;
    }
  }
  const JobPtr job = findJob(id);
  if (!job) {
    replyJSONError(reply, 404, "No job " + std::to_string(id));
    return;
  }
  // An interrupted job's log was counted at start-up; other jobs of earlier
  // runs are served whole.
  if (ranged && !job->live && !job->interrupted) {
    replyJSONError(reply, 409, "Line ranges are served for jobs started since the server started; job " +
                                   std::to_string(id) + "'s whole log is at /api/jobs/" + std::to_string(id) + "/log");
    return;
  }
  const std::string path = std::string(kRunsDir) + "/" + std::to_string(id) + ".log";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    replyJSONError(reply, 404, "No log kept for job " + std::to_string(id) + ": " + fileError("open", path, errno));
    return;
  }
  if (ranged) {
    logRangeReply(reply, *job, fd, *from, *to);
    ::close(fd);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    replyJSONError(reply, 500, fileError("stat", path, errno));
    ::close(fd);
    return;
  }
  // A running job's log grows; the reply holds what was there when it began.
  logHeaders(reply, static_cast<std::uint64_t>(st.st_size));
  reply.writeHeader(200);
  reply.sendFile(fd, 0, static_cast<std::size_t>(st.st_size));
  ::close(fd);
}

}  // namespace

void jobsHandler(Reply& reply, const Request&) { replyJSONText(reply, jobList()); }

void jobEventsHandler(Reply& reply, const Request& request) {
  const std::optional<std::uint64_t> lastId = events::lastEventId(request);
  if (!events::beginStream(reply)) return;
  followJobEvents(reply, lastId);
}

void jobHandler(Reply& reply, const Request& request) {
  // /api/jobs/<id>/stop and /api/jobs/<id>/log
  std::string_view rest = request.path;
  const std::string_view prefix = "/api/jobs/";
  if (!startsWith(rest, prefix)) {
    replyJSONError(reply, 404, "Not found");
    return;
  }
  rest.remove_prefix(prefix.size());
  const std::size_t slash = rest.find('/');
  const std::optional<int> id = slash == std::string_view::npos ? std::nullopt : parseNumber<int>(rest.substr(0, slash));
  const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (!id || *id < 1 || (action != "stop" && action != "log" && action != "search")) {
    replyJSONError(reply, 404, "Not found");
    return;
  }
  // Each action takes one method; the path is judged first, so a job path
  // that names nothing is 404 whatever the method.
  const int job = *id;
  if (action == "stop") {
    byMethod({.post = [job](Reply& r, const Request& q) { stopReply(r, q, job); }})(reply, request);
  } else if (action == "search") {
    byMethod({.get = [job](Reply& r, const Request& q) { jobLogSearchReply(r, q, job); }})(reply, request);
  } else {
    byMethod({.get = [job](Reply& r, const Request& q) { logReply(r, q, job); }})(reply, request);
  }
}

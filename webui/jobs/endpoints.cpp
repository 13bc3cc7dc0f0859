/*
 * Starts a job for a run or deploy request and streams the job's events back in the same reply.
 * Both handlers check their input, build the echo text, call startJob with a sink on the reply,
 * write one audit entry and then call runJob. A request refused on the way gets an error reply and
 * a failed audit entry instead. The sink holds the reply by reference, so it must not be called
 * after the handler has returned.
 */
#include "jobs/endpoints.hpp"

#include <string>
#include <vector>

#include "audit/audit.hpp"
#include "base/text.hpp"
#include "panel/record_limit.hpp"
#include "server/body.hpp"
#include "server/replies.hpp"
#include "jobs/registry.hpp"
#include "jobs/run_request.hpp"
#include "jobs/runner.hpp"

namespace {

// Refused before anything is written, so no child starts.
void replyJobsFull(Reply& reply, const std::string& message) {
  reply.headers().set("Retry-After", "5");
  replyJSONError(reply, 503, message);
}

// The run's own reply reads its job's events: each goes out as it comes,
// one chunk each, the echo first; the end is the reply's last bytes. Writes
// into a reply whose client went away fail and are ignored: the job goes on.
events::Sink replySink(Reply& reply) {
  return [&reply](const events::Event& e, std::string_view raw) {
    // The stream headers wait for the start event and are set before its bytes are written. Until
    // then the reply is still free to carry the JSON error of a refused job.
    if (e.kind == "start") {
      Headers& headers = reply.headers();
      headers.set("Content-Type", "text/event-stream");
      headers.set("Cache-Control", "no-cache");
      headers.set("Connection", "keep-alive");
      headers.set(kJobIdHeader, std::to_string(e.tag));
    }
    if (reply.write(raw) && e.kind != "end") reply.flush();
  };
}

json::Array argvValue(const std::vector<std::string>& argv) { return json::Array(argv.begin(), argv.end()); }

// A started job's entry names it and the configuration it started with.
json::Object startedDetails(const Job& job, json::Object details) {
  details["job"] = job.id;
  // The key is left out when there is no hash, rather than recorded as an empty text.
  if (!job.configSha256.empty()) details["config_sha256"] = job.configSha256;
  return details;
}

}  // namespace

void runHandler(Reply& reply, const Request& request) {
  const std::optional<RunRequest> decoded = readRecord(request, reply, kMaxRecordBody, decodeRunRequest);
  if (!decoded) {
    audit::record(request, "run", audit::Outcome::Failed);
    return;
  }
  const std::vector<std::string>& cmd = decoded->cmd;
  if (cmd.empty()) {
    replyError(reply, 400, "No command provided");
    audit::record(request, "run", audit::Outcome::Failed);
    return;
  }
  // The empty check above is what makes cmd[0] valid here.
  if (pathBase(cmd[0]) != "vantrel") {
    replyError(reply, 400, "Only ./vantrel commands are allowed");
    audit::record(request, "run", audit::Outcome::Failed, {{"argv", argvValue(cmd)}});
    return;
  }
  const std::string echo = listText(cmd);
  Result<JobPtr> job = startJob("run", cmd, echo, replySink(reply));
  if (!job) {
    replyJobsFull(reply, job.error().message);
    audit::record(request, "run", audit::Outcome::Failed, {{"argv", argvValue(cmd)}});
    return;
  }
  // Written before runJob, so Ok means that the job was accepted, not that its program succeeded.
  audit::record(request, "run", audit::Outcome::Ok, startedDetails(**job, {{"argv", argvValue(cmd)}}));
  // The program goes to runJob separately, so args begins at the second element and is empty for a
  // command of one word.
  const std::vector<std::string> args(cmd.begin() + 1, cmd.end());
  runJob(**job, cmd[0], args);
}

void deployHandler(Reply& reply, const Request& request) {
  // A missing parameter and an empty one are treated alike.
  const std::string host = request.queryValue("host").value_or("");
  if (host.empty()) {
    replyError(reply, 400, "Missing host parameter");
    audit::record(request, "deploy", audit::Outcome::Failed);
    return;
  }
  if (!validDeployHost(host)) {
    replyError(reply, 400, "Invalid host parameter");
    audit::record(request, "deploy", audit::Outcome::Failed, {{"host", host}});
    return;
  }
  // The same text goes into the job's argv, the echo and the arguments of make: host board1 echoes
  // as "make deploy RP_HOST_NAME=board1".
  const std::string hostVar = "RP_HOST_NAME=" + host;
  const std::string echo = "make deploy " + hostVar;
  Result<JobPtr> job = startJob("deploy", {"make", "deploy", hostVar}, echo, replySink(reply));
  if (!job) {
    replyJobsFull(reply, job.error().message);
    audit::record(request, "deploy", audit::Outcome::Failed, {{"host", host}});
    return;
  }
  audit::record(request, "deploy", audit::Outcome::Ok, startedDetails(**job, {{"host", host}}));
  runJob(**job, "make", {"deploy", hostVar});
}

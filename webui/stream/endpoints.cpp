/*
 * Turns two kinds of request into jobs whose command is then streamed to the client. Each handler
 * checks its input, registers the job with startJob and only then calls streamCommand, so refused
 * input never takes up one of the limited running jobs. When startJob fails, the client gets a 503
 * with its message instead.
 */
#include "stream/endpoints.hpp"

#include <string>
#include <vector>

#include "base/text.hpp"
#include "panel/record_limit.hpp"
#include "server/body.hpp"
#include "server/replies.hpp"
#include "stream/jobs.hpp"
#include "stream/run_request.hpp"
#include "stream/stream.hpp"

namespace {

// Refused before anything is written, so no child starts.
void replyJobsFull(Reply& reply, const std::string& message) {
  reply.headers().set("Retry-After", "5");
  reply.writeHeader(503);
  replyJSON(reply, json::Object{{"error", message}});
}

}  // namespace

void runHandler(Reply& reply, const Request& request) {
  const std::optional<RunRequest> decoded = readRecord(request, reply, kMaxRecordBody, decodeRunRequest);
  if (!decoded) return;
  const std::vector<std::string>& cmd = decoded->cmd;
  if (cmd.empty()) {
    replyError(reply, 400, "No command provided");
    return;
  }
  if (pathBase(cmd[0]) != "vantrel") {
    replyError(reply, 400, "Only ./vantrel commands are allowed");
    return;
  }
  const std::string echo = listText(cmd);
  Result<JobPtr> job = startJob("run", cmd, echo);
  if (!job) {
    replyJobsFull(reply, job.error().message);
    return;
  }
  // The program goes to streamCommand separately, so the arguments start at the second element;
  // the empty check above keeps begin() + 1 in range.
  const std::vector<std::string> args(cmd.begin() + 1, cmd.end());
  streamCommand(reply, **job, cmd[0], args, echo);
}

void deployHandler(Reply& reply, const Request& request) {
  const std::string host = request.queryValue("host").value_or("");
  if (host.empty()) {
    replyError(reply, 400, "Missing host parameter");
    return;
  }
  if (!validDeployHost(host)) {
    replyError(reply, 400, "Invalid host parameter");
    return;
  }
  // One argument of the form NAME=value, which make reads as a variable and not as a target.
  const std::string hostVar = "RP_HOST_NAME=" + host;
  const std::string echo = "make deploy " + hostVar;
  Result<JobPtr> job = startJob("deploy", {"make", "deploy", hostVar}, echo);
  if (!job) {
    replyJobsFull(reply, job.error().message);
    return;
  }
  streamCommand(reply, **job, "make", {"deploy", hostVar}, echo);
}

#include <string_view>

#include "audit/audit.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "fleet/endpoints.hpp"
#include "fleet/remote_target.hpp"
#include "fleet/ssh.hpp"
#include "server/replies.hpp"

namespace {

// Whether ssh got as far as the board. It exits with 255 both when it never
// connected and when a rebooting board drops the connection; only its own
// error output tells the two apart. Anything unrecognised counts as
// connected, so a reboot that did happen is never reported as not sent.
const char* sshConnected(const proc::RunResult& run) {
  if (!run.started) return "no";
  if (run.timedOut) return "unknown";
  if (run.status.success() || !run.status.exited || run.status.code != 255) return "yes";
  static constexpr std::string_view kNeverConnected[] = {
      "ssh: connect to host",         "ssh: Could not resolve hostname",
      "Permission denied",            "Host key verification failed",
      "Connection timed out during banner exchange", "kex_exchange_identification",
  };
  for (std::string_view marker : kNeverConnected) {
    if (run.output.find(marker) != std::string::npos) return "no";
  }
  return "yes";
}

// What a failed interrupt came to, for clients that put it in the
// operator's words (X-Failure-Code): "timeout" (the board did not answer
// within the limit), "unreachable" (ssh never got to it), "nothing-running"
// (killall found no program: its status 1 and its own words), or "failed".
const char* interruptFailureCode(const proc::RunResult& run) {
  if (!run.started) return "failed";
  if (run.timedOut) return "timeout";
  if (std::string_view(sshConnected(run)) == "no") return "unreachable";
  if (run.status.exited && run.status.code == 1 && run.output.find("no process found") != std::string::npos)
    return "nothing-running";
  return "failed";
}

void interrupt(Reply& reply, const Request& request, RemoteTarget& target) {
  auto accepted = acceptRemoteTarget(reply, request);
  if (!accepted) return;
  target = *accepted;
  const proc::RunResult run =
      proc::run("ssh", interruptArguments(target), proc::Capture::Combined, kBoardSshLimit);
  if (!run.success()) {
    reply.headers().set("X-Failure-Code", interruptFailureCode(run));
    replyError(reply, 500, "Failed to interrupt: " + run.failureText() + "\nOutput: " + run.output);
    return;
  }
  replyText(reply, "Successfully sent SIGINT to remote vantrel process");
}

void reboot(Reply& reply, const Request& request, RemoteTarget& target) {
  auto accepted = acceptRemoteTarget(reply, request);
  if (!accepted) return;
  target = *accepted;
  const std::string destination = sshDestination(target);
  const proc::RunResult run = proc::run("ssh", rebootArguments(target), proc::Capture::Combined, kBoardSshLimit);
  // A board that reboots tends to drop the connection before ssh can report
  // success, so a failure is only noted.
  if (!run.success()) {
    logLine("Reboot command sent to " + destination + ". Note: SSH might disconnect: " + run.failureText());
  }
  reply.headers().set("X-Ssh-Connected", sshConnected(run));
  replyText(reply, "Reboot command sent");
}

json::Object targetDetails(const RemoteTarget& target) {
  return json::Object{{"host", target.host}, {"user", target.user}};
}

}  // namespace

void killHandler(Reply& reply, const Request& request) {
  RemoteTarget target;
  interrupt(reply, request, target);
  audit::recordReply(request, "kill", reply, targetDetails(target));
}

void rebootHandler(Reply& reply, const Request& request) {
  RemoteTarget target;
  reboot(reply, request, target);
  audit::recordReply(request, "reboot", reply, targetDetails(target));
}

#include "audit/audit.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "fleet/endpoints.hpp"
#include "fleet/remote_target.hpp"
#include "fleet/ssh.hpp"
#include "server/replies.hpp"

namespace {

void interrupt(Reply& reply, const Request& request, RemoteTarget& target) {
  auto accepted = acceptRemoteTarget(reply, request);
  if (!accepted) return;
  target = *accepted;
  const proc::RunResult run =
      proc::run("ssh", interruptArguments(target), proc::Capture::Combined, kBoardSshLimit);
  if (!run.success()) {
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
  const proc::RunResult run = proc::run("ssh", rebootArguments(target), proc::Capture::None, kBoardSshLimit);
  // A board that reboots tends to drop the connection before ssh can report
  // success, so a failure is only noted.
  if (!run.success()) {
    logLine("Reboot command sent to " + destination + ". Note: SSH might disconnect: " + run.failureText());
  }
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

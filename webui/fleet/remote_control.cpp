#include "base/log.hpp"
#include "base/process.hpp"
#include "fleet/endpoints.hpp"
#include "fleet/remote_target.hpp"
#include "fleet/ssh.hpp"
#include "server/replies.hpp"

void killHandler(Reply& reply, const Request& request) {
  auto target = acceptRemoteTarget(reply, request);
  if (!target) return;
  const proc::RunResult run =
      proc::run("ssh", interruptArguments(*target), proc::Capture::Combined, kBoardSshLimit);
  if (!run.success()) {
    replyError(reply, 500, "Failed to interrupt: " + run.failureText() + "\nOutput: " + run.output);
    return;
  }
  replyText(reply, "Successfully sent SIGINT to remote vantrel process");
}

void rebootHandler(Reply& reply, const Request& request) {
  auto target = acceptRemoteTarget(reply, request);
  if (!target) return;
  const std::string destination = sshDestination(*target);
  const proc::RunResult run = proc::run("ssh", rebootArguments(*target), proc::Capture::None, kBoardSshLimit);
  // A board that reboots tends to drop the connection before ssh can report
  // success, so a failure is only noted.
  if (!run.success()) {
    logLine("Reboot command sent to " + destination + ". Note: SSH might disconnect: " + run.failureText());
  }
  replyText(reply, "Reboot command sent");
}

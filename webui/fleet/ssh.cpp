#include "fleet/ssh.hpp"

#include "fleet/probe.hpp"

// Every line puts "--" before the destination, so a host or user that
// begins with "-" can never be read as an option.

std::vector<std::string> probeArguments(const RemoteTarget& target) {
  // The monitor probes board after board unattended: BatchMode makes a board
  // that would ask for a password fail at once instead of stalling the
  // cycle, and the connect time-out bounds what an unreachable board costs.
  return {"-o",
          "BatchMode=yes",
          "-o",
          "ConnectTimeout=3",
          "--",
          sshDestination(target),
          std::string(statusProbeScript)};
}

std::vector<std::string> interruptArguments(const RemoteTarget& target) {
  // No options of its own: the operator asked for it and waits for the
  // answer, so ssh behaves as the host's ssh configuration says; the run
  // limit (kBoardSshLimit) is what bounds a board that stops answering.
  return {"--", sshDestination(target), "killall", "-INT", "vantrel"};
}

std::vector<std::string> rebootArguments(const RemoteTarget& target) {
  // Its output goes to the null device and nobody could answer a prompt:
  // BatchMode makes a board that wants a password fail instead of waiting
  // out the run limit.
  return {"-o", "BatchMode=yes", "--", sshDestination(target), "reboot"};
}

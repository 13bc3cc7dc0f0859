#pragma once
// The status probe: one ssh run of a fixed script on a board, classified by
// the markers the script prints.
#include <string>
#include <string_view>

#include "fleet/remote_target.hpp"

struct ProbeResult {
  std::string status;    // "active", "standby" or "offline"
  std::string txStatus;  // "transmitting", "idle" or "unknown"
  std::string error;     // empty when ssh ended with exit status 0
};

// The remote command, run by the board's login shell.
extern const std::string_view statusProbeScript;

// Classifies the output of a probe whose ssh ended with exit status 0.
ProbeResult classifyProbeOutput(std::string_view output);

// Blocks until ssh has ended. host and user must both be non-empty.
ProbeResult probeBoard(const RemoteTarget& target);

/*
 * Runs the status script on a board over ssh and reduces its output to a ProbeResult. probeBoard
 * judges the ssh run first: unless it succeeded, the board is offline, its tx state unknown and
 * the failure text kept in error. Otherwise classifyProbeOutput searches the combined output for
 * the script's markers.
 */
#include "fleet/probe.hpp"

#include "base/process.hpp"
#include "fleet/ssh.hpp"

// Boards know this text by heart: its bytes, not only its effect, are fixed.
const std::string_view statusProbeScript = R"script(
pgrep -x vantrel > /dev/null && echo __RP_VANTREL_ACTIVE__ || echo __RP_VANTREL_STANDBY__
python3 -c "import struct,mmap,os
f=open('/dev/mem','rb',buffering=0)
m=mmap.mmap(f.fileno(),4,mmap.MAP_SHARED,mmap.PROT_READ,offset=0x40200000)
v=struct.unpack('<I',m[:4])[0]
m.close();f.close()
print('__RP_TX_ACTIVE__' if (v & ((1<<4)|(1<<5))) and not (v & (1<<7)) else '__RP_TX_IDLE__')" 2>/dev/null || echo __RP_TX_UNKNOWN__
)script";

ProbeResult classifyProbeOutput(std::string_view output) {
  ProbeResult result;
  const auto contains = [&](std::string_view marker) {
    return output.find(marker) != std::string_view::npos;
  };
  // A missing marker counts as standby, so empty output gives standby and unknown.
  result.status = contains("__RP_VANTREL_ACTIVE__") ? "active" : "standby";
  if (contains("__RP_TX_ACTIVE__")) {
    result.txStatus = "transmitting";
  } else if (contains("__RP_TX_IDLE__")) {
    result.txStatus = "idle";
  } else {
    result.txStatus = "unknown";
  }
  return result;
}

ProbeResult probeBoard(const RemoteTarget& target) {
  const proc::RunResult run =
      proc::run("ssh", probeArguments(target), proc::Capture::Combined, kBoardSshLimit);
  if (!run.success()) {
    return ProbeResult{"offline", "unknown", run.failureText() + ": " + run.output};
  }
  return classifyProbeOutput(run.output);
}

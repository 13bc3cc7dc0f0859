#include "fleet/monitor.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "fleet/devices.hpp"
#include "fleet/merge.hpp"
#include "fleet/probe.hpp"
#include "fleet/ticker.hpp"

namespace {

constexpr std::chrono::seconds kPeriod{30};

void probeAll(json::Value& snapshot) {
  if (!snapshot.isArray()) return;
  for (json::Value& entry : snapshot.asArray()) {
    RemoteTarget target{entryText(entry, "host"), entryText(entry, "user")};
    if (target.host.empty() || target.user.empty()) continue;
    const ProbeResult result = probeBoard(target);
    // Taken per board, so each entry shows when its own probe ended.
    const std::string checked = localTimestamp();
    json::Object& object = entry.asObject();
    object["status"] = result.status;
    object["tx_status"] = result.txStatus;
    object["last_checked"] = checked;
  }
}

[[noreturn]] void monitorLoop() {
  monitorCycle(deviceStore);
  const auto start = std::chrono::steady_clock::now();
  long long consumed = 0;
  for (;;) {
    const auto ended = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_until(start + nextCycleStart(ended, kPeriod, consumed));
    monitorCycle(deviceStore);
  }
}

}  // namespace

void monitorCycle(DeviceStore& store) {
  const auto contents = store.read();
  if (!contents) {
    if (contents.error().code != ENOENT) {
      logLine("Background Monitor Error: could not read devices.json: " + contents.error().message);
    }
    return;
  }
  auto snapshot = parseDeviceList(*contents);
  if (!snapshot) {
    logLine("Background Monitor Error: json parse failed: " + snapshot.error().message);
    return;
  }
  probeAll(*snapshot);
  // A list deleted or broken meanwhile drops this cycle's results quietly:
  // the next cycle starts from whatever the file then holds.
  const WriteBack back = store.mergeBack(*snapshot);
  if (failed(back.writeError)) {
    logLine("Background Monitor Error: could not write devices.json: " + back.writeError.message);
  }
}

void startDeviceMonitor() { std::thread(monitorLoop).detach(); }

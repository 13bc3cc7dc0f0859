#pragma once
// The background monitor: every board of the list probed (in turn, or up to
// `parallel` at once), results merged into the list the file holds by then.
// Each probe is published as a "board" event as it ends, and each cycle as
// a "cycle" event when it starts and when it ends.
#include <optional>
#include <string>

#include "fleet/board_events.hpp"
#include "fleet/devices.hpp"
#include "server/router.hpp"

// Boards probed at once, from MONITOR_PARALLEL in .env (1 unless set). Set
// once by start-up, read without a lock afterwards.
extern int monitorParallel;
inline constexpr int kMaxMonitorParallel = 64;

// MONITOR_PARALLEL's value: a whole number from 1 to kMaxMonitorParallel;
// nullopt for anything else.
std::optional<int> parseMonitorParallel(std::string_view text);

class BoardHistory;

struct CycleOptions {
  int parallel = 1;
  FleetPublish publish;             // none: nothing is published
  BoardHistory* history = nullptr;  // none: probes are not kept
};

// The last complete cycle, as GET /api/monitor reports it.
struct CycleRecord {
  std::string started;  // UTC, as utcTimestamp
  double seconds = 0;
  int boards = 0;  // boards probed
};

// One complete pass over the board list; trouble is reported only in the
// log. Returns what the cycle did.
CycleRecord monitorCycle(DeviceStore& store, const CycleOptions& options = {});

// Starts the background monitor thread: a cycle at once, then one per tick
// of a 30-second ticker, over the process's board list.
void startDeviceMonitor();

// GET /api/monitor: {"parallel", "period_seconds", "last_cycle": {"started",
// "seconds", "boards"} or null, "running_since": time or null}.
void monitorHandler(Reply& reply, const Request& request);

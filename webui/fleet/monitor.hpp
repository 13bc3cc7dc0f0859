#pragma once
// The background monitor: every board of the list probed in turn, results
// merged into the list the file holds by then.
#include "fleet/devices.hpp"

// One complete pass over the board list; trouble is reported only in the log.
void monitorCycle(DeviceStore& store);

// Starts the background monitor thread: a cycle at once, then one per tick
// of a 30-second ticker, over the process's board list.
void startDeviceMonitor();

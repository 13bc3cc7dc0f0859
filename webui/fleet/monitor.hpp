#pragma once
// The background monitor: every board of the list probed in turn, results
// merged into the list the file holds by then.

// One complete pass over the board list; trouble is reported only in the log.
void monitorCycle();

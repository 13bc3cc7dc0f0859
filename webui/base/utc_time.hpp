#pragma once
#include <string>

// Now in UTC, RFC 3339 with milliseconds: "2026-12-18T05:10:00.123Z". For
// records that outlive the machine's time zone (the audit trail, events).
std::string utcTimestamp();

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Now in UTC, RFC 3339 with milliseconds: "2026-12-18T05:10:00.123Z". For
// records that outlive the machine's time zone (the audit trail, events).
std::string utcTimestamp();
// The same form for a moment given in milliseconds since the Unix epoch.
std::string utcTimestamp(std::int64_t unixMs);
// Milliseconds since the Unix epoch of a time in that form; none for any
// other text.
std::optional<std::int64_t> parseUtcTimestamp(std::string_view text);

/*
 * Converts between milliseconds since the Unix epoch and a fixed-width UTC text. The current time
 * goes through the same formatter as a given moment, and the parser accepts just that shape. Both
 * directions use the UTC calendar calls, so the machine's time zone plays no part.
 */
#include "base/utc_time.hpp"

#include <cstdio>
#include <ctime>

std::string utcTimestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return utcTimestamp(static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

std::string utcTimestamp(std::int64_t unixMs) {
  std::int64_t ms = unixMs % 1000;
  // The remainder of a negative number is negative in C++. For -1 it becomes 999 and secs -1,
  // which gives 1969-12-31T23:59:59.999Z.
  if (ms < 0) ms += 1000;
  const time_t secs = static_cast<time_t>((unixMs - ms) / 1000);
  tm t{};
  ::gmtime_r(&secs, &t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms));
  return buf;
}

std::optional<std::int64_t> parseUtcTimestamp(std::string_view text) {
  // Exactly "YYYY-MM-DDTHH:MM:SS.mmmZ".
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  // Reads digits without checking them, so it may run only after the shape check above.
  auto num = [&](std::size_t at, std::size_t len) {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  tm t{};
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(5, 2) - 1;
  t.tm_mday = num(8, 2);
  t.tm_hour = num(11, 2);
  t.tm_min = num(14, 2);
  t.tm_sec = num(17, 2);
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
    return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&t)) * 1000 + num(20, 3);
}

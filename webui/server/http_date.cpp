/*
 * Converts between time_t and HTTP date text in UTC, using the C library's calendar functions.
 * Parsing tries three layouts in turn.
 */
#include "server/http_date.hpp"

#include <cstring>

std::string_view formatHttpDate(std::time_t t, char (&buf)[32]) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return {buf, n};
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  char buf[64];
  // One byte is kept for the terminator strptime needs, so the longest accepted text is 63 bytes.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // strptime's names follow the locale, and the server never leaves "C".
  static constexpr const char* formats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",
      "%A, %d-%b-%y %H:%M:%S GMT",
      "%a %b %e %H:%M:%S %Y",
  };
  for (const char* format : formats) {
    std::tm tm{};
    const char* end = strptime(buf, format, &tm);
    // The layout must use up the whole text, otherwise the next one is tried.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

/*
 * Scans the whole .env text once per lookup, keeping the latest match, so a later line overrides
 * an earlier one.
 */
#include "base/dotenv.hpp"

#include "base/text.hpp"

std::optional<std::string> dotenvValue(std::string_view contents, std::string_view key) {
  std::optional<std::string> value;
  while (true) {
    const auto lf = contents.find('\n');
    const std::string_view piece = trimUnicodeSpace(contents.substr(0, lf));
    if (!piece.empty() && piece.front() != '#') {
      // Only the first "=" splits, so the value "a=b==" stays whole; a line without one leaves an
      // earlier value standing.
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos && trimUnicodeSpace(piece.substr(0, eq)) == key) {
        value = std::string(trimUnicodeSpace(piece.substr(eq + 1)));
      }
    }
    if (lf == std::string_view::npos) break;
    contents.remove_prefix(lf + 1);
  }
  return value;
}

std::optional<std::string> dotenvPassword(std::string_view contents) {
  return dotenvValue(contents, "AUTH_PASSWORD");
}

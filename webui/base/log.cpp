#include "base/log.hpp"

#include <cstdio>
#include <ctime>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace {

struct tm localNow() {
  const std::time_t now = std::time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  return t;
}

}  // namespace

void logLine(std::string_view message) {
  const struct tm t = localNow();
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line;
  line.reserve(message.size() + 24);
  line.append(stamp);
  // Messages carry request data (a board's address, say): a line break
  // inside one would start a forged log line, and other control characters
  // (ESC above all) would drive the operator's terminal. Every C0 control and
  // DEL is written escaped, but for the one line feed that ends the line.
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c >= 0x20 && c != 0x7f) {
      line.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      line.append(i + 1 < message.size() ? "\\n" : "\n");
    } else if (c == '\r') {
      line.append("\\r");
    } else if (c == '\t') {
      line.append("\\t");
    } else {
      line.append("\\x");
      appendHexByte(line, c);
    }
  }
  if (line.back() != '\n') line.push_back('\n');
  // One write(2) per line, so that lines of concurrent threads never mix. A
  // line that cannot be written has nowhere else to go.
  (void)writeAll(2, line);
}

void consoleLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  (void)writeAll(1, text);
}

std::string localTimestamp() {
  const struct tm t = localNow();
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return stamp;
}

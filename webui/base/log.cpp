#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

struct tm localNow() {
  const std::time_t now = std::time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  return t;
}

// One write(2) per line so that lines of concurrent threads never mix; a
// short write (a pipe that is nearly full) goes on with the rest.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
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
  // Messages carry request data (a board's address, say); a line break
  // inside one would start a forged log line, so it is written escaped.
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\n' && i + 1 < message.size()) {
      line.append("\\n");
    } else if (c == '\r') {
      line.append("\\r");
    } else {
      line.push_back(c);
    }
  }
  if (line.back() != '\n') line.push_back('\n');
  writeAll(2, line);
}

void consoleLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  writeAll(1, text);
}

std::string localTimestamp() {
  const struct tm t = localNow();
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return stamp;
}

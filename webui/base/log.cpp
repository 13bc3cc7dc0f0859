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

// The code point of a C1 control (U+0080..U+009F) or a bidirectional
// formatting control (U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) whose
// UTF-8 form starts at m[i], with its length; 0 for anything else. A C1
// control (U+009B is a CSI) drives a terminal as its ESC form does, and a
// bidi control reorders what the operator reads after it.
unsigned invisibleControlAt(std::string_view m, std::size_t i, std::size_t* length) {
  const auto byte = [&](std::size_t k) {
    return i + k < m.size() ? static_cast<unsigned char>(m[i + k]) : 0u;
  };
  if (byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) {
    *length = 2;
    return byte(1);
  }
  if (byte(0) != 0xe2 || (byte(1) != 0x80 && byte(1) != 0x81) || byte(2) < 0x80 || byte(2) > 0xbf) return 0;
  const unsigned cp = 0x2000u | ((byte(1) & 0x3fu) << 6) | (byte(2) & 0x3fu);
  if (cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) {
    *length = 3;
    return cp;
  }
  return 0;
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
  // DEL is written escaped, but for the one line feed that ends the line;
  // so are the C1 and bidi controls of UTF-8 text ("\u009b", "\u202e").
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    std::size_t length = 0;
    if (c >= 0x80) {
      if (const unsigned cp = invisibleControlAt(message, i, &length); cp != 0) {
        line.append("\\u");
        appendHexByte(line, static_cast<unsigned char>(cp >> 8));
        appendHexByte(line, static_cast<unsigned char>(cp & 0xff));
        i += length - 1;
        continue;
      }
    }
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

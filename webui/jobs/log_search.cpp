#include "jobs/log_search.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json.hpp"
#include "base/text.hpp"

namespace {

bool isFinal(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// Leaves out what the console's colour parser takes out: CSI sequences,
// OSC strings, and two-byte escapes.
std::string withoutEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\x1b') {
      out += s[i++];
      continue;
    }
    ++i;
    if (i < s.size() && s[i] == '[') {
      ++i;
      while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x30 &&
             static_cast<unsigned char>(s[i]) <= 0x3F)
        ++i;
      while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
             static_cast<unsigned char>(s[i]) <= 0x2F)
        ++i;
      if (i < s.size() && isFinal(static_cast<unsigned char>(s[i]))) ++i;
    } else if (i < s.size() && s[i] == ']') {
      ++i;
      while (i < s.size() && s[i] != '\x07' && s[i] != '\x1b') ++i;
      if (i < s.size() && s[i] == '\x07') {
        ++i;
      } else if (i + 1 < s.size() && s[i] == '\x1b' && s[i + 1] == '\\') {
        i += 2;
      }
    } else if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x40 &&
               static_cast<unsigned char>(s[i]) <= 0x5F) {
      ++i;
    }
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string escapedForRegex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.*+?()[]{}|/-", c) != nullptr && c != '\0') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string visibleText(std::string_view line) {
  // A progress bar rewrites its line after each carriage return: the last
  // part that holds anything is what stays on screen.
  std::size_t end = line.size();
  while (end > 0) {
    const std::size_t cr = line.rfind('\r', end - 1);
    const std::size_t start = cr == std::string_view::npos ? 0 : cr + 1;
    if (start < end) return withoutEscapes(line.substr(start, end - start));
    end = cr;  // an empty part after a carriage return
  }
  return "";
}

Result<LineMatcher> makeMatcher(const LogQuery& query) {
  LineMatcher m;
  if (!query.regex && query.matchCase) {
    m.plain = true;
    m.needle = query.text;
    return m;
  }
  // An ASCII text without case: only ASCII letters fold to ASCII letters,
  // so lowering the ASCII letters of each line is exact, and a plain find
  // is faster than the engine.
  const auto ascii = [](unsigned char c) { return c < 0x80; };
  if (!query.regex && std::all_of(query.text.begin(), query.text.end(), ascii)) {
    m.plain = true;
    m.foldAscii = true;
    m.needle = asciiLower(query.text);
    return m;
  }
  // A plain text without case goes through the same engine, as a literal.
  Result<lineregex::Program> program =
      lineregex::compile(query.regex ? query.text : escapedForRegex(query.text), !query.matchCase);
  if (!program) return Error{0, "Not a valid regular expression: " + program.error().message};
  m.program = std::move(*program);
  return m;
}

Result<LogSearch> searchLog(int fd, const LogQuery& query, const LineMatcher& matcher,
                            const SearchLimits& limits) {
  LogSearch out;
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  std::size_t replyBytes = 0;
  std::uint64_t lineNo = 0;
  std::string line;  // the line so far, at most lineBytes of it
  std::vector<char> buf(256 * 1024);
  off_t pos = 0;
  bool stop = false;

  // One whole line: looked at, and kept if it matches. False ends the search.
  const auto take = [&]() -> bool {
    const std::uint64_t n = lineNo++;
    if (n < query.from) return true;
    out.scanned++;
    std::string visible = visibleText(line);
    if (matcher.foldAscii) visible = asciiLower(visible);
    const bool found = matcher.plain ? visible.find(matcher.needle) != std::string::npos
                                     : lineregex::find(matcher.program, visible);
    if (found) {
      if (out.matches.size() == query.limit) {
        out.scanned--;
        out.cut = "matches";
        out.next = n;
        return false;
      }
      if (!out.matches.empty() && replyBytes + line.size() > limits.replyBytes) {
        out.scanned--;
        out.cut = "bytes";
        out.next = n;
        return false;
      }
      replyBytes += line.size();
      out.matches.push_back({n, line});
    }
    if (std::chrono::steady_clock::now() > deadline) {
      out.cut = "time";
      out.next = n + 1;
      return false;
    }
    return true;
  };

  while (!stop) {
    const ssize_t got = ::pread(fd, buf.data(), buf.size(), pos);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error{errno, fileError("read", "job log", errno)};
    if (got == 0) break;
    pos += got;
    const char* p = buf.data();
    const char* end = p + got;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stopAt = nl ? nl : end;
      const std::size_t room = limits.lineBytes - std::min(limits.lineBytes, line.size());
      const std::size_t piece = static_cast<std::size_t>(stopAt - p);
      line.append(p, std::min(room, piece));
      p = stopAt;
      if (!nl) break;
      ++p;
      if (!take()) {
        stop = true;
        break;
      }
      line.clear();
    }
  }
  // A last line without its line feed.
  if (!stop && !line.empty()) take();
  return out;
}

std::string logSearchJSON(const LogSearch& search) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("matches");
  w.beginArray();
  for (const LogMatch& m : search.matches) {
    w.beginObject();
    w.key("line");
    w.number(static_cast<double>(m.line));
    w.key("text");
    w.string(m.text);
    w.endObject();
  }
  w.endArray();
  w.key("scanned");
  w.number(static_cast<double>(search.scanned));
  w.key("cut");
  if (search.cut.empty()) {
    w.null();
  } else {
    w.string(search.cut);
  }
  w.key("next");
  if (search.cut.empty()) {
    w.null();
  } else {
    w.number(static_cast<double>(search.next));
  }
  w.endObject();
  return out;
}

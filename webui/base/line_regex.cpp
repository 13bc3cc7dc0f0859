/*
 * Turns a pattern in JavaScript's syntax into an RE2 program and searches text with it. compile
 * checks the length, translates through fromJavaScript and hands the result to RE2; the first step
 * that fails returns its error. find only reads the finished program, which copies of a Program
 * share.
 */
#include "base/line_regex.hpp"

#include <re2/re2.h>

#include <cctype>

namespace lineregex {

namespace {

constexpr const char* kBackReference = "back-references are not supported by the log search";
constexpr const char* kLookAround = "look-ahead and look-behind are not supported by the log search";
// Bounds what a pattern may take once compiled (a counted repetition copies
// its operand), and with it the work per character of a line.
constexpr std::int64_t kMaxProgramBytes = 8 << 20;

// isxdigit must not get a negative value, which a UTF-8 byte in a plain char may be.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Result<std::string> fromJavaScript(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  bool inClass = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '[' && !inClass) inClass = true;
    else if (c == ']' && inClass) inClass = false;
    if (c == '.' && !inClass) {
      // The browser's . stops at every line break, RE2's only at \n.
      out += "[^\\n\\r\\x{2028}\\x{2029}]";
      continue;
    }
    if (!inClass && c == '(' && p.substr(i).starts_with("(?")) {
      const std::string_view rest = p.substr(i + 2);
      if (rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") || rest.starts_with("<!"))
        return Error{0, kLookAround};
      // Look-behind was refused just above, so (?< opens a named group here: (?<tag> becomes
      // (?P<tag>.
      if (rest.starts_with("<")) {
        out += "(?P<";
        i += 2;
        continue;
      }
    }
    if (c != '\\' || i + 1 == p.size()) {
      out += c;
      continue;
    }
    const char e = p[i + 1];
    if (e >= '1' && e <= '9') return Error{0, kBackReference};
    if (e == 'k' && i + 2 < p.size() && p[i + 2] == '<') return Error{0, kBackReference};
    // Digits after \0 stay literal, as \x00 takes just two: \012 becomes \x0012, a NUL and then
    // 12.
    if (e == '0') {
      out += "\\x00";
      ++i;
      continue;
    }
    if (e == 'u') {
      // \u{H…} or \uHHHH; anything else is left for RE2 to refuse.
      if (i + 2 < p.size() && p[i + 2] == '{') {
        const std::size_t close = p.find('}', i + 3);
        if (close != std::string_view::npos) {
          out += "\\x{";
          out += p.substr(i + 3, close - i - 3);
          out += '}';
          i = close;
          continue;
        }
      } else if (i + 5 < p.size() && isHex(p[i + 2]) && isHex(p[i + 3]) && isHex(p[i + 4]) && isHex(p[i + 5])) {
        out += "\\x{";
        out += p.substr(i + 2, 4);
        out += '}';
        i += 5;
        continue;
      }
    }
    // Both characters go out together, so the loop never takes the bracket of \[ for the start of
    // a class or the dot of \. for a wildcard.
    out += c;
    out += e;
    ++i;
  }
  return out;
}

Result<Program> compile(std::string_view pattern, bool ignoreCase) {
  // The limit holds for the pattern as written; translation can lengthen it, a . outside a class
  // becoming 23 characters.
  if (pattern.size() > kMaxPattern) return Error{0, "the pattern is longer than 2000 characters"};
  Result<std::string> translated = fromJavaScript(pattern);
  if (!translated) return translated.error();
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(!ignoreCase);
  options.set_log_errors(false);
  options.set_max_mem(kMaxProgramBytes);
  auto re = std::make_shared<const re2::RE2>(*translated, options);
  if (!re->ok()) {
    if (re->error_code() == RE2::ErrorPatternTooLarge || re->error_code() == RE2::ErrorRepeatSize)
      return Error{0, "the pattern is too large once its repetitions are counted out"};
    return Error{0, re->error()};
  }
  return Program{std::move(re)};
}

bool find(const Program& program, std::string_view text) {
  // A Program without an expression matches nothing, while an empty pattern matches any text.
  return program.re != nullptr && RE2::PartialMatch(text, *program.re);
}

}  // namespace lineregex

/*
 * Text helpers that work on bytes: trimming, ASCII case folding, path cleaning, HTML and percent
 * escaping, and number conversion. The public functions share small routines: both trims of
 * Unicode space rest on one byte matcher, percentDecode on hexValue, escapePath on
 * appendPercentEscape, and fileError on errnoText. No state is kept between calls. Functions that
 * return a string_view give a window into the caller's buffer, which must outlive the result.
 */
#include "base/text.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

// Length of the White_Space character that starts s, 0 if none.
std::size_t leadingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  // The remaining candidates are three bytes long in UTF-8, so a shorter rest cannot match and b1
  // and b2 are in range below.
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  if (b0 != 0xE2) return 0;
  if (b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
    return 0;
  }
  if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  return 0;
}

// Length of the White_Space character that ends s, 0 if none.
std::size_t trailingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  // An ASCII byte is a whole character in UTF-8, so it can be judged alone.
  if (last < 0x80) return leadingSpaceLength(s.substr(s.size() - 1));
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    // The match must fill the whole suffix: a suffix that starts with a plain space gives 1, not
    // n, and would otherwise cut bytes that are not space.
    if (leadingSpaceLength(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for a character that is no hex digit, so callers must test the sign before combining
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// glibc offers either the GNU or the XSI strerror_r; both overloads are here
// so the right one is picked whatever the feature macros say.
[[maybe_unused]] const char* strerrorResult(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* strerrorResult(const char* text, const char*) { return text; }

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  while (std::size_t n = leadingSpaceLength(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpaceLength(s)) s.remove_suffix(n);
  return s;
}

// Bytes outside A-Z are compared exactly, so accented letters in UTF-8 do not fold.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string errnoText(int err) {
  char buf[256] = {};
  // The GNU form may return a static text and leave buf untouched, so the returned pointer is used
  // rather than buf.
  const char* text = strerrorResult(strerror_r(err, buf, sizeof buf), buf);
  std::string out = (text && *text) ? text : "errno " + std::to_string(err);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = lowerAscii(out[0]);
  return out;
}

std::string fileError(std::string_view op, std::string_view path, int err) {
  std::string out;
  out.reserve(op.size() + path.size() + 40);
  out.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return out;
}

// Trailing slashes are dropped first, down to one character: "/a/b//" gives "b", and "///" shrinks
// to "/", which is returned as it is.
std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// Purely lexical: the file system is not asked, so symbolic links are not resolved. "a/../../b"
// goes "a", "", "..", "../b"; under a root, "/../a" gives "/a".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // Length of out that ".." may not remove: the root, or leading ".." of a
  // relative path.
  std::size_t floor = out.size();
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view elem = p.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        // drop the last element and its separator
        std::size_t cut = out.rfind('/');
        // No slash means a single relative element, so cut to the floor. In "/a" the slash found
        // is the root itself, at 0 and below the floor of 1, and must stay.
        if (cut == std::string::npos || cut < floor) cut = floor;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raising the floor keeps a later ".." from removing this one, so "../.." stays as it is.
        floor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// out is cleared first, so in must not view it. On a false return out holds what was decoded
// before the bad escape.
bool percentDecode(std::string_view in, std::string& out, bool plusAsSpace) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails here, while "%41" passes and gives 4 * 16 + 1 = 65,
      // "A".
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// "/" is kept, so separators survive. "%" is not, so text that is already escaped is escaped
// again: "%20" becomes "%2520".
std::string escapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '$' || c == '&' ||
                      c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(ch);
    } else {
      appendPercentEscape(out, c);
    }
  }
  return out;
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes one item off the front of list: "a, b" returns "a" and leaves " b". An empty item between
// commas comes back empty, so callers should end on an empty list, not on an empty item.
std::string_view nextListItem(std::string_view& list) {
  const std::size_t comma = list.find(',');
  const std::string_view item = list.substr(0, comma);
  list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  return trimSpaceTab(item);
}

void appendHexByte(std::string& out, unsigned char byte) {
  out.push_back(kHexLower[byte >> 4]);
  out.push_back(kHexLower[byte & 15]);
}

void appendPercentEscape(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHexUpper[byte >> 4]);
  out.push_back(kHexUpper[byte & 15]);
}

// base must be from 2 to 36, as to_chars demands. A 64-bit value needs at most 64 digits, so the
// conversion always fits.
void appendNumber(std::string& out, std::uint64_t n, int base) {
  char digits[64];  // room for base 2
  const auto res = std::to_chars(digits, digits + sizeof digits, n, base);
  out.append(digits, res.ptr);
}

// Accepts digits alone, with no sign or surrounding space; leading zeros pass, so "007" gives 7.
std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  std::uint64_t n = 0;
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Rejects a value beyond 64 bits, and a tail left unread, as in "12x".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

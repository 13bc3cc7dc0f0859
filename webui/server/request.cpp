/*
 * Takes a request's text apart. setTarget splits and decodes the request-target into the path and
 * query fields, and rawQuery has to be filled, there or by hand, before queryValue has anything to
 * search. Query and cookie lookups scan the raw text afresh at each call, and a pair that does not
 * decode or validate counts as absent, so the search goes on to the next. readSome and readBody
 * draw on the same reader behind body.
 */
#include "server/request.hpp"

#include "base/text.hpp"

namespace {

// Token characters of a cookie name (RFC 6265 section 4.1.1 via RFC 2616).
bool isCookieNameByte(unsigned char c) {
  // c is unsigned, so bytes from 0x80 up compare as large numbers and are refused here together
  // with controls, space and DEL.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// Browsers send spaces and commas inside values although RFC 6265 forbids
// them; they are taken as they come.
bool isCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Value of cookie `name` in one Cookie header line, if present and valid.
std::optional<std::string> cookieInLine(std::string_view line, std::string_view name) {
  // Each pass cuts its part off line before any check, so every continue below still makes
  // progress. The split at ";" comes before quotes are looked at.
  while (!line.empty()) {
    std::string_view part;
    const auto semi = line.find(';');
    if (semi == std::string_view::npos) {
      part = line;
      line = {};
    } else {
      part = line.substr(0, semi);
      line.remove_prefix(semi + 1);
    }
    part = trimSpaceTab(part);
    if (part.empty()) continue;
    std::string_view key = part;
    std::string_view value;
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      key = part.substr(0, eq);
      value = part.substr(eq + 1);
    }
    // Names compare with case. A part without "=" is all key, so it matches with an empty value.
    if (key != name || key.empty()) continue;
    bool validName = true;
    for (unsigned char c : key) validName = validName && isCookieNameByte(c);
    if (!validName) continue;
    // The size check keeps a lone quote from counting as both ends, where size() - 2 would wrap
    // around. That quote then fails the value check.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    bool validValue = true;
    for (unsigned char c : value) validValue = validValue && isCookieValueByte(c);
    if (!validValue) continue;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Request::queryValue(std::string_view name) const {
  std::string_view rest = rawQuery;
  std::string key;
  std::string value;
  while (!rest.empty()) {
    std::string_view pair;
    const auto amp = rest.find('&');
    if (amp == std::string_view::npos) {
      pair = rest;
      rest = {};
    } else {
      pair = rest.substr(0, amp);
      rest.remove_prefix(amp + 1);
    }
    // A ";" inside a pair is ambiguous (some parsers split on it); such a
    // pair is skipped rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view rawKey = pair;
    std::string_view rawValue;
    if (const auto eq = pair.find('='); eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    key.clear();
    // The key is decoded before comparing, so "a+b" matches the name "a b".
    if (!percentDecode(rawKey, key, true) || key != name) continue;
    value.clear();
    // A bad escape drops only this pair: "a=%zz&a=ok" yields "ok".
    if (!percentDecode(rawValue, value, true)) continue;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [k, v] : headers.all()) {
    if (!equalsIgnoreAsciiCase(k, "Cookie")) continue;
    if (auto value = cookieInLine(v, name)) return value;
  }
  return std::nullopt;
}

Result<std::size_t> Request::readSome(char* buf, std::size_t n) const {
  if (body == nullptr || !*body || n == 0) return std::size_t{0};
  return (*body)(buf, n);
}

Result<std::string> Request::readBody() const {
  std::string out;
  if (body == nullptr || !*body) return out;
  constexpr std::size_t step = 16 * 1024;
  for (;;) {
    const std::size_t used = out.size();
    // The string grows first so the reader writes straight into it, then shrinks to what arrived:
    // a first read of 7000 bytes goes 0, 16384, 7000.
    out.resize(used + step);
    auto got = (*body)(out.data() + used, step);
    if (!got) return got.error();
    out.resize(used + *got);
    if (*got == 0) return out;
  }
}

bool Request::setTarget(std::string_view requestTarget) {
  // Stored before any check, so target holds the input even when false is returned. The other
  // fields are only meaningful after true.
  target = std::string(requestTarget);
  std::string_view t = requestTarget;
  if (t.empty()) return false;
  if (t.front() != '/') {
    // absolute-form: scheme "://" authority [path]
    const auto colon = t.find("://");
    if (colon == std::string_view::npos) return false;
    const std::string_view scheme = t.substr(0, colon);
    if (!equalsIgnoreAsciiCase(scheme, "http") && !equalsIgnoreAsciiCase(scheme, "https")) return false;
    t.remove_prefix(colon + 3);
    const auto end = t.find_first_of("/?#");
    if (end == 0) return false;  // no authority
    t = end == std::string_view::npos ? std::string_view{} : t.substr(end);
  }
  // The fragment goes first, so a "?" behind "#" starts no query.
  if (const auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  const auto q = t.find('?');
  std::string_view p = q == std::string_view::npos ? t : t.substr(0, q);
  // Tells "/x?" from "/x", as rawQuery is empty for both.
  hasQuery = q != std::string_view::npos;
  rawQuery = hasQuery ? std::string(t.substr(q + 1)) : std::string();
  rawPath = p.empty() ? std::string("/") : std::string(p);
  path.clear();
  // With false a "+" in the path stays a plus, unlike in a query.
  if (!percentDecode(rawPath, path, false)) return false;
  // An encoded NUL would cut the path short at every system call.
  return path.find('\0') == std::string::npos;
}

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "base/json.hpp"
#include "base/text.hpp"

namespace json {

namespace {

namespace bj = boost::json;

// Builds a Value from the parser's events. Containers under construction
// live on an explicit stack, so the depth of a document costs heap, not
// C++ stack.
struct Builder {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // Finished values whose container is still open, in document order, and
  // the keys of the open objects' members. A container takes its last n
  // values when it closes, so every array is allocated once at its final size.
  std::vector<Value> values;
  std::vector<std::string> keys;
  // The open containers, for error messages only: whether each is an object
  // and how many keys and values there were when it opened.
  struct Open {
    bool object;
    std::size_t keys;
    std::size_t values;
  };
  std::vector<Open> open;
  std::string pieces;      // a string or key that arrives in parts
  std::string numberText;  // a number that arrives in parts
  std::string failure;     // our own reason to stop, when we stop the parser

  template <class T>
  bool deliver(T&& v) {
    values.emplace_back(std::forward<T>(v));
    return true;
  }

  bool stop(std::string why, bj::error_code& ec) {
    failure = std::move(why);
    ec = bj::error::exception;
    return false;
  }

  // The whole text of a string or key whose last part is s.
  std::string whole(bj::string_view s) {
    if (pieces.empty()) return std::string(s.data(), s.size());
    pieces.append(s.data(), s.size());
    std::string out = std::move(pieces);
    pieces.clear();
    return out;
  }

  bool number(double d, bj::string_view last, bj::error_code& ec) {
    std::string_view all(last.data(), last.size());
    if (!numberText.empty()) {
      numberText.append(all);
      all = numberText;
    }
    double parsed = 0;
    const auto [end, err] = std::from_chars(all.data(), all.data() + all.size(), parsed);
    if (err == std::errc::result_out_of_range) {
      // Underflow to zero or a subnormal is fine; only overflow is out of
      // range. strtod gives the correctly rounded tiny value.
      const std::string copy(all);
      parsed = std::strtod(copy.c_str(), nullptr);
    } else if (err != std::errc() || end != all.data() + all.size()) {
      parsed = d;
    }
    if (std::isinf(parsed)) return stop("number " + std::string(all) + " out of range", ec);
    numberText.clear();
    return deliver(parsed);
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    open.push_back(Open{false, keys.size(), values.size()});
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    open.pop_back();
    const auto first = values.end() - static_cast<std::ptrdiff_t>(n);
    Array array(std::make_move_iterator(first), std::make_move_iterator(values.end()));
    values.erase(first, values.end());
    return deliver(std::move(array));
  }
  bool on_object_begin(bj::error_code&) {
    open.push_back(Open{true, keys.size(), values.size()});
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    open.pop_back();
    const auto firstValue = values.end() - static_cast<std::ptrdiff_t>(n);
    const auto firstKey = keys.end() - static_cast<std::ptrdiff_t>(n);
    Object object;
    auto key = firstKey;
    for (auto value = firstValue; value != values.end(); ++value, ++key) {
      // Members usually arrive sorted (our own output), where the end hint
      // makes each insertion constant time; a repeated key keeps the last value.
      object.insert_or_assign(object.end(), std::move(*key), std::move(*value));
    }
    values.erase(firstValue, values.end());
    keys.erase(firstKey, keys.end());
    return deliver(std::move(object));
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    pieces.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return deliver(whole(s)); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    pieces.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    keys.push_back(whole(s));
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    numberText.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    const bool negative = numberText.empty() ? (!s.empty() && s[0] == '-') : numberText[0] == '-';
    numberText.clear();
    // "-0" is an integer to the parser but a negative zero to a double.
    if (i == 0 && negative) return deliver(-0.0);
    return deliver(static_cast<double>(i));
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    numberText.clear();
    return deliver(static_cast<double>(u));
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) { return number(d, s, ec); }
  bool on_bool(bool b, bj::error_code&) { return deliver(b); }
  bool on_null(bj::error_code&) { return deliver(nullptr); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// The code unit of the \u escape at s[i], or -1 when s[i..] is not a
// complete \u escape.
long escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A string cut inside a surrogate pair (JavaScript strings are UTF-16, and
// JSON.stringify writes a lone half as a \u escape) reads as U+FFFD, as
// invalid UTF-8 does. The parser refuses such escapes, so they are rewritten
// to \ufffd first, which is as long, so offsets in messages stay true. The
// rewritten text goes into copy; text without a lone half is used as it is.
std::string_view withoutLoneSurrogates(std::string_view text, std::string& copy) {
  // Cheap test first: no "\u" followed by d or D, nothing to do.
  bool suspect = false;
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
    if (at + 2 < text.size() && (text[at + 2] | 0x20) == 'd') {
      suspect = true;
      break;
    }
  }
  if (!suspect) return text;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const long unit = escapedUnit(text, i);
    if (unit < 0) {
      ++i;  // a one-character escape, or a broken one the parser reports
      continue;
    }
    bool lone = isLowSurrogate(unit);
    if (isHighSurrogate(unit)) {
      if (isLowSurrogate(escapedUnit(text, i + 6))) {
        i += 11;  // a whole pair
        continue;
      }
      lone = true;
    }
    if (lone) {
      if (copy.empty()) copy.assign(text);
      copy.replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return copy.empty() ? text : std::string_view(copy);
}

// A character as a message shows it: 'x', or an escape for what does not print.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  std::string out = "'\\x";
  appendHexByte(out, c);
  out.push_back('\'');
  return out;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where in the grammar the parser stood when it met a character it could not
// take. Everything before the offset is valid JSON, so a scan of it tells
// whether the offset lies inside a string.
std::string syntaxContext(const Builder& b, std::string_view text, std::size_t offset) {
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < offset; ++i) {
    if (escaped) {
      escaped = false;
    } else if (inString && text[i] == '\\') {
      escaped = true;
    } else if (text[i] == '"') {
      inString = !inString;
    }
  }
  if (inString) return escaped ? "in string escape code" : "in string literal";

  std::size_t p = offset;
  while (p > 0 && isJsonSpace(text[p - 1])) --p;
  const char prev = p > 0 ? text[p - 1] : '\0';
  if (prev == '.' || prev == 'e' || prev == 'E' || prev == '+' || prev == '-') {
    // "true" and "false" end in 'e' and are complete; an exponent is not.
    if (!(prev == 'e' && p >= 4 && text.substr(p - 4, 4) == "true") &&
        !(prev == 'e' && p >= 5 && text.substr(p - 5, 5) == "false")) {
      return "in numeric literal";
    }
  }
  if (prev >= 'a' && prev <= 'z') {
    std::size_t start = p;
    while (start > 0 && text[start - 1] >= 'a' && text[start - 1] <= 'z') --start;
    const std::string_view word = text.substr(start, p - start);
    if (word != "true" && word != "false" && word != "null") return "in literal";
  }
  if (b.open.empty()) return "looking for beginning of value";
  const Builder::Open& top = b.open.back();
  const std::size_t keys = b.keys.size() - top.keys;
  const std::size_t values = b.values.size() - top.values;
  if (!top.object) {
    return prev == '[' || prev == ',' ? "looking for beginning of value" : "after array element";
  }
  if (prev == '{' || prev == ',') return "looking for beginning of object key string";
  if (prev == ':') return "looking for beginning of value";
  return keys > values ? "after object key" : "after object key:value pair";
}

std::string describeError(const bj::error_code& ec, const Builder& b, std::string_view text,
                          std::size_t offset) {
  if (!b.failure.empty()) return b.failure;
  const std::string at = " at offset " + std::to_string(offset);
  if (ec == bj::error::incomplete || offset >= text.size()) return "unexpected end of JSON input";
  const auto c = static_cast<unsigned char>(text[offset]);
  if (ec == bj::error::too_deep) return "nesting deeper than " + std::to_string(kMaxDepth) + " levels" + at;
  if (ec == bj::error::exponent_overflow) return "number out of range" + at;
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
    return "invalid \\u escape: unpaired surrogate" + at;
  }
  if (ec == bj::error::expected_hex_digit) return "invalid character " + quoteChar(c) + " in \\u escape" + at;
  if (ec == bj::error::syntax || ec == bj::error::expected_utf16_escape) {
    return "invalid character " + quoteChar(c) + " " + syntaxContext(b, text, offset) + at;
  }
  return ec.message() + at;
}

Result<Value> parse(std::string_view input, bool wholeDocument) {
  std::string rewritten;
  const std::string_view text = withoutLoneSurrogates(input, rewritten);
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  // Invalid UTF-8 is kept as it is; the writer turns it into U+FFFD.
  opt.allow_invalid_utf8 = true;
  bj::basic_parser<Builder> parser(opt);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Error{0, describeError(ec, parser.handler(), text, used)};
  if (wholeDocument && used != text.size()) {
    return Error{0, "invalid character " + quoteChar(static_cast<unsigned char>(text[used])) +
                        " after top-level value at offset " + std::to_string(used)};
  }
  return std::move(parser.handler().values.back());
}

}  // namespace

const char* typeName(const Value& v) {
  switch (v.v.index()) {
    case 0:
      return "null";
    case 1:
      return "boolean";
    case 2:
      return "number";
    case 3:
      return "string";
    case 4:
      return "array";
    default:
      return "object";
  }
}

Result<Value> parseDocument(std::string_view text) { return parse(text, true); }

Result<Value> parseFirst(std::string_view text) { return parse(text, false); }

const Value* findField(const Object& object, std::string_view field) {
  if (auto it = object.find(field); it != object.end()) return &it->second;
  for (const auto& [key, value] : object) {
    if (equalsIgnoreAsciiCase(key, field)) return &value;
  }
  return nullptr;
}

}  // namespace json

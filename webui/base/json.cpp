#include "base/json.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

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
  std::string text;        // a string or key that arrives in parts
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

  bool number(double d, bj::string_view last, bj::error_code& ec) {
    std::string_view whole(last.data(), last.size());
    if (!numberText.empty()) {
      numberText.append(whole);
      whole = numberText;
    }
    double parsed = 0;
    const auto [end, err] = std::from_chars(whole.data(), whole.data() + whole.size(), parsed);
    if (err == std::errc::result_out_of_range) {
      // Underflow to zero or a subnormal is fine; only overflow is out of
      // range. strtod gives the correctly rounded tiny value.
      const std::string copy(whole);
      parsed = std::strtod(copy.c_str(), nullptr);
    } else if (err != std::errc() || end != whole.data() + whole.size()) {
      parsed = d;
    }
    if (std::isinf(parsed)) return stop("number " + std::string(whole) + " out of range", ec);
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
    values.emplace_back(std::move(array));
    return true;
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
    values.emplace_back(std::move(object));
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (text.empty()) return deliver(std::string(s.data(), s.size()));
    text.append(s.data(), s.size());
    Value v(std::move(text));
    text.clear();
    return deliver(std::move(v));
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (text.empty()) {
      keys.emplace_back(s.data(), s.size());
    } else {
      text.append(s.data(), s.size());
      keys.push_back(std::move(text));
      text.clear();
    }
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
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

Result<Value> parse(std::string_view text, bool wholeDocument) {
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

// Bytes that a string can hold as they are: printable ASCII but for the
// quote, the backslash and the three HTML-sensitive characters.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain[static_cast<unsigned char>('"')] = false;
    plain[static_cast<unsigned char>('\\')] = false;
    plain[static_cast<unsigned char>('<')] = false;
    plain[static_cast<unsigned char>('>')] = false;
    plain[static_cast<unsigned char>('&')] = false;
    plain[0x7F] = true;
  }
};
constexpr PlainTable kPlain;

// Length of the valid UTF-8 sequence at s[i] (i < size, s[i] >= 0x80), 0 if
// the byte does not start one: overlong forms, surrogates and code points
// above U+10FFFF are invalid.
std::size_t utf8Length(const unsigned char* s, std::size_t i, std::size_t size) {
  const unsigned char b0 = s[i];
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < size && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void appendIndent(std::string& out, std::size_t depth) {
  static constexpr std::size_t kRoom = 128;
  static const std::string kLine = "\n" + std::string(kRoom, ' ');
  if (depth * 2 <= kRoom) {
    out.append(kLine, 0, 1 + depth * 2);
  } else {
    out.append(kLine);
    out.append(depth * 2 - kRoom, ' ');
  }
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

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  out.reserve(out.size() + size + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = p[i];
    if (kPlain.plain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8Length(p, i, size);
      // U+2028 and U+2029 end lines in older JavaScript.
      const bool lineSeparator =
          n == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
      if (n != 0 && !lineSeparator) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        i += 1;
      } else {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      }
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, size - run);
  out.push_back('"');
}

void appendNumber(std::string& out, double d) {
  // JSON has no form for these; JavaScript writes null.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.push_back('0');
    return;
  }
  // Below 2^53 an integral double prints as its exact integer: no shorter
  // digit string reads back to it. This is the common case and the fast one.
  if (std::fabs(d) < 9007199254740992.0 && d == std::trunc(d)) {
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(d));
    out.append(digits, static_cast<std::size_t>(res.ptr - digits));
    return;
  }
  // Shortest round-trip digits, then ECMAScript's Number::toString layout.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  char digits[32];
  std::size_t k = 0;
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits[k++] = sci[i];
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int n = exponent + 1;  // position of the decimal point after the first digit
  const int kk = static_cast<int>(k);
  if (kk <= n && n <= 21) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(n - kk), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, k - static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, k);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, k - 1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(n - 1)));
  }
}

void Writer::beforeValue() {
  if (stack_.empty()) return;
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  Level& top = stack_.back();
  if (top.count++ > 0) out_.push_back(',');
  if (pretty_) appendIndent(out_, stack_.size());
}

void Writer::null() {
  beforeValue();
  out_.append("null");
}

void Writer::boolean(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
}

void Writer::number(double d) {
  beforeValue();
  appendNumber(out_, d);
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(Level{false, 0});
}

void Writer::endArray() {
  const std::size_t count = stack_.back().count;
  stack_.pop_back();
  if (pretty_ && count > 0) appendIndent(out_, stack_.size());
  out_.push_back(']');
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back(Level{true, 0});
}

void Writer::endObject() {
  const std::size_t count = stack_.back().count;
  stack_.pop_back();
  if (pretty_ && count > 0) appendIndent(out_, stack_.size());
  out_.push_back('}');
}

void Writer::key(std::string_view k) {
  Level& top = stack_.back();
  if (top.count++ > 0) out_.push_back(',');
  if (pretty_) appendIndent(out_, stack_.size());
  appendString(out_, k);
  out_.append(pretty_ ? ": " : ":");
  afterKey_ = true;
}

namespace {

// Roughly the length of a value's text, seldom below it. Capacity that is
// reserved but never written costs no memory, while growing a long text step
// by step copies it and touches fresh pages at every step; for a large
// document that is most of the writer's time.
std::size_t estimateSize(const Value& root, bool pretty, std::size_t depth) {
  std::size_t total = 0;
  std::vector<std::pair<const Value*, std::size_t>> work{{&root, depth}};
  while (!work.empty()) {
    const auto [v, level] = work.back();
    work.pop_back();
    switch (v->v.index()) {
      case 0:
      case 1:
        total += 5;
        break;
      case 2:
        total += v->asNumber() == std::trunc(v->asNumber()) ? 8 : 24;
        break;
      case 3:
        total += v->asString().size() + 2;
        break;
      case 4:
        total += 2;
        for (const Value& e : v->asArray()) {
          total += pretty ? 2 + 2 * (level + 1) : 1;
          work.emplace_back(&e, level + 1);
        }
        break;
      default:
        total += 2;
        for (const auto& [k, e] : v->asObject()) {
          total += k.size() + (pretty ? 6 + 2 * (level + 1) : 4);
          work.emplace_back(&e, level + 1);
        }
        break;
    }
  }
  return total;
}

}  // namespace

void Writer::value(const Value& root) {
  if (!root.isArray() && !root.isObject()) {
    // Scalars need no reservation and take the short path.
  } else if (const std::size_t need = estimateSize(root, pretty_, stack_.size());
             need > out_.capacity() - out_.size()) {
    // Never below double the old capacity, so that many small values written
    // one after another still grow the text geometrically.
    out_.reserve(std::max(out_.size() + need + need / 8, 2 * out_.capacity()));
  }
  // Containers being written, each with its position; the walk keeps its own
  // stack so that deep values cannot exhaust the thread's stack.
  struct Pending {
    const Value* container;
    Array::const_iterator arrayAt;
    Object::const_iterator objectAt;
  };
  std::vector<Pending> pending;
  const Value* next = &root;
  while (true) {
    if (next) {
      const Value& v = *next;
      next = nullptr;
      switch (v.v.index()) {
        case 0:
          null();
          break;
        case 1:
          boolean(v.asBool());
          break;
        case 2:
          number(v.asNumber());
          break;
        case 3:
          string(v.asString());
          break;
        case 4:
          beginArray();
          pending.push_back(Pending{&v, v.asArray().begin(), {}});
          break;
        default:
          beginObject();
          pending.push_back(Pending{&v, {}, v.asObject().begin()});
          break;
      }
    }
    if (pending.empty()) return;
    Pending& top = pending.back();
    if (top.container->isArray()) {
      if (top.arrayAt == top.container->asArray().end()) {
        endArray();
        pending.pop_back();
      } else {
        next = &*top.arrayAt++;
      }
    } else {
      if (top.objectAt == top.container->asObject().end()) {
        endObject();
        pending.pop_back();
      } else {
        key(top.objectAt->first);
        next = &top.objectAt->second;
        ++top.objectAt;
      }
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

std::string writePretty(const Value& v) {
  std::string out;
  Writer(out, true).value(v);
  return out;
}

}  // namespace json

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/pages.hpp"
#include "base/text.hpp"

namespace json {

namespace {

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
  struct Line {
    char text[1 + kRoom];
    constexpr Line() : text() {
      text[0] = '\n';
      for (std::size_t i = 1; i <= kRoom; ++i) text[i] = ' ';
    }
  };
  static constexpr Line kLine;
  if (depth * 2 <= kRoom) {
    out.append(kLine.text, 1 + depth * 2);
  } else {
    out.append(kLine.text, sizeof kLine.text);
    out.append(depth * 2 - kRoom, ' ');
  }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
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
        out.append("\\u00");
        appendHexByte(out, c);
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
  // (The integer round trip is the cheap test; std::trunc is a library call.)
  if (std::fabs(d) < 9007199254740992.0 && static_cast<double>(static_cast<std::int64_t>(d)) == d) {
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

// How the writer walks the two kinds of tree.
struct ValueTree {
  using Node = Value;
  using ArrayIt = Array::const_iterator;
  using ObjectIt = Object::const_iterator;
  static int kind(const Value& v) { return static_cast<int>(v.v.index()); }
  static bool boolean(const Value& v) { return v.asBool(); }
  static double number(const Value& v) { return v.asNumber(); }
  static std::string_view string(const Value& v) { return v.asString(); }
  static ArrayIt arrayBegin(const Value& v) { return v.asArray().begin(); }
  static ArrayIt arrayEnd(const Value& v) { return v.asArray().end(); }
  static ObjectIt objectBegin(const Value& v) { return v.asObject().begin(); }
  static ObjectIt objectEnd(const Value& v) { return v.asObject().end(); }
  static std::string_view key(ObjectIt it) { return it->first; }
  static const Value& member(ObjectIt it) { return it->second; }
};

struct NodeTree {
  using Node = json::Node;
  using ArrayIt = const json::Node*;
  using ObjectIt = const Member*;
  static int kind(const json::Node& v) { return static_cast<int>(v.kind); }
  static bool boolean(const json::Node& v) { return v.flag; }
  static double number(const json::Node& v) { return v.number; }
  static std::string_view string(const json::Node& v) { return v.asString(); }
  static ArrayIt arrayBegin(const json::Node& v) { return v.items; }
  static ArrayIt arrayEnd(const json::Node& v) { return v.items + v.size; }
  static ObjectIt objectBegin(const json::Node& v) { return v.members; }
  static ObjectIt objectEnd(const json::Node& v) { return v.members + v.size; }
  static std::string_view key(ObjectIt it) { return it->key(); }
  static const json::Node& member(ObjectIt it) { return it->value; }
};

// Roughly the length of a value's text, seldom below it. Capacity that is
// reserved but never written costs no memory, while growing a long text step
// by step copies it and touches fresh pages at every step; for a large
// document that is most of the writer's time.
template <class Tree>
std::size_t estimateSize(const typename Tree::Node& root, bool pretty, std::size_t depth) {
  using N = typename Tree::Node;
  std::size_t total = 0;
  std::vector<std::pair<const N*, std::size_t>> work{{&root, depth}};
  while (!work.empty()) {
    const auto [v, level] = work.back();
    work.pop_back();
    switch (Tree::kind(*v)) {
      case 0:
      case 1:
        total += 5;
        break;
      case 2: {
        const double d = Tree::number(*v);
        total += std::fabs(d) < 1e15 && static_cast<double>(static_cast<std::int64_t>(d)) == d ? 8 : 24;
        break;
      }
      case 3:
        total += Tree::string(*v).size() + 2;
        break;
      case 4:
        total += 2;
        for (auto it = Tree::arrayBegin(*v); it != Tree::arrayEnd(*v); ++it) {
          total += pretty ? 2 + 2 * (level + 1) : 1;
          work.emplace_back(&*it, level + 1);
        }
        break;
      default:
        total += 2;
        for (auto it = Tree::objectBegin(*v); it != Tree::objectEnd(*v); ++it) {
          total += Tree::key(it).size() + (pretty ? 6 + 2 * (level + 1) : 4);
          work.emplace_back(&Tree::member(it), level + 1);
        }
        break;
    }
  }
  return total;
}

// Room for need more bytes at the end of out. A large text asks for huge
// pages before its first byte is written, saving a page fault per 4 KiB.
void reserveFor(std::string& out, std::size_t need) {
  if (need <= out.capacity() - out.size()) return;
  // Never below double the old capacity, so that many small values written
  // one after another still grow the text geometrically.
  const std::size_t wanted = std::max(out.size() + need + need / 8, 2 * out.capacity());
  const bool fresh = out.empty();
  out.reserve(wanted);
  // Pages of a new large text are not yet touched: they can still be huge.
  if (fresh) adviseHugePages(out.data(), out.capacity());
}

}  // namespace

template <class Tree>
void Writer::walk(const typename Tree::Node& root) {
  using N = typename Tree::Node;
  if (!flush_ && Tree::kind(root) >= 4) reserveFor(out_, estimateSize<Tree>(root, pretty_, stack_.size()));
  // Containers being written, each with its position; the walk keeps its own
  // stack so that deep values cannot exhaust the thread's stack.
  struct Pending {
    const N* container;
    typename Tree::ArrayIt arrayAt;
    typename Tree::ObjectIt objectAt;
  };
  std::vector<Pending> pending;
  const N* next = &root;
  while (true) {
    if (flush_ && out_.size() >= flushAt_) {
      flush_(out_);
      out_.clear();
    }
    if (next) {
      const N& v = *next;
      next = nullptr;
      switch (Tree::kind(v)) {
        case 0:
          null();
          break;
        case 1:
          boolean(Tree::boolean(v));
          break;
        case 2:
          number(Tree::number(v));
          break;
        case 3:
          string(Tree::string(v));
          break;
        case 4:
          beginArray();
          pending.push_back(Pending{&v, Tree::arrayBegin(v), {}});
          break;
        default:
          beginObject();
          pending.push_back(Pending{&v, {}, Tree::objectBegin(v)});
          break;
      }
    }
    if (pending.empty()) return;
    Pending& top = pending.back();
    if (Tree::kind(*top.container) == 4) {
      if (top.arrayAt == Tree::arrayEnd(*top.container)) {
        endArray();
        pending.pop_back();
      } else {
        next = &*top.arrayAt++;
      }
    } else {
      if (top.objectAt == Tree::objectEnd(*top.container)) {
        endObject();
        pending.pop_back();
      } else {
        key(Tree::key(top.objectAt));
        next = &Tree::member(top.objectAt);
        ++top.objectAt;
      }
    }
  }
}

void Writer::value(const Value& root) { walk<ValueTree>(root); }

void Writer::value(const Node& root) { walk<NodeTree>(root); }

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

std::string write(const Node& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

std::string writePretty(const Node& v) {
  std::string out;
  Writer(out, true).value(v);
  return out;
}

}  // namespace json

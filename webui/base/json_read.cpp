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
#include "base/pages.hpp"
#include "base/text.hpp"

namespace json {

namespace {

namespace bj = boost::json;

// Large arena blocks are whole huge pages (allocatePages), which turns
// thousands of page faults per large document into a handful; every block
// goes back when the document ends, and to the kernel seconds later.
class PageResource final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (bytes < kHugePageBytes) return std::pmr::new_delete_resource()->allocate(bytes, align);
    return allocatePages(bytes);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (bytes < kHugePageBytes) {
      std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    } else {
      freePages(p, bytes);
    }
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

PageResource& pageResource() {
  static PageResource resource;
  return resource;
}

// Builds a Document from the parser's events. Containers under
// construction live on explicit stacks, so the depth of a document costs
// heap, not C++ stack; each finished container is copied into the arena
// once, at its final size.
struct Builder {
  static constexpr std::size_t max_array_size = UINT32_MAX;
  static constexpr std::size_t max_object_size = UINT32_MAX;
  static constexpr std::size_t max_string_size = UINT32_MAX;
  static constexpr std::size_t max_key_size = UINT32_MAX;

  Builder(std::pmr::memory_resource& a, std::string_view input) : arena(a), text(input) {
    // A large document may hold most of its values open at once (one long
    // list); room for them is reserved, untouched, so the stack never
    // moves and grows into huge pages.
    constexpr std::size_t kReserveFrom = 1024 * 1024;
    if (input.size() >= kReserveFrom) values.reserve(input.size() / 8);
  }

  std::pmr::memory_resource& arena;
  std::string_view text;  // the whole input; strings inside it are not copied
  // Finished values whose container is still open, in document order, and
  // the keys of the open objects' members.
  std::vector<Node, PageAllocator<Node>> values;
  std::vector<std::string_view> keys;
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

  bool deliver(const Node& n) {
    values.push_back(n);
    return true;
  }

  bool stop(std::string why, bj::error_code& ec) {
    failure = std::move(why);
    ec = bj::error::exception;
    return false;
  }

  // The bytes of a string or key, kept where they are when they lie in the
  // input, otherwise copied into the arena.
  std::string_view keep(bj::string_view s) {
    if (pieces.empty()) {
      if (s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size())
        return {s.data(), s.size()};
    } else {
      pieces.append(s.data(), s.size());
      s = bj::string_view(pieces.data(), pieces.size());
    }
    char* copy = static_cast<char*>(arena.allocate(s.size() == 0 ? 1 : s.size(), 1));
    std::memcpy(copy, s.data(), s.size());
    pieces.clear();
    return {copy, s.size()};
  }

  static Node numberNode(double d) {
    Node n;
    n.kind = Node::Kind::kNumber;
    n.number = d;
    return n;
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
    return deliver(numberNode(parsed));
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    open.push_back(Open{false, keys.size(), values.size()});
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    open.pop_back();
    const std::size_t first = values.size() - n;
    Node array;
    array.kind = Node::Kind::kArray;
    array.size = static_cast<std::uint32_t>(n);
    if (n > 0) {
      Node* items = static_cast<Node*>(arena.allocate(n * sizeof(Node), alignof(Node)));
      std::memcpy(static_cast<void*>(items), values.data() + first, n * sizeof(Node));
      array.items = items;
    } else {
      array.items = nullptr;
    }
    values.resize(first);
    return deliver(array);
  }
  bool on_object_begin(bj::error_code&) {
    open.push_back(Open{true, keys.size(), values.size()});
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    open.pop_back();
    const std::size_t firstValue = values.size() - n;
    const std::size_t firstKey = keys.size() - n;
    Node object;
    object.kind = Node::Kind::kObject;
    object.members = nullptr;
    if (n > 0) {
      Member* members = static_cast<Member*>(arena.allocate(n * sizeof(Member), alignof(Member)));
      bool sorted = true;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view key = keys[firstKey + i];
        members[i].keyText = key.data();
        members[i].keySize = static_cast<std::uint32_t>(key.size());
        members[i].value = values[firstValue + i];
        if (i > 0 && !(keys[firstKey + i - 1] < key)) sorted = false;
      }
      // Members usually arrive sorted (our own output), which one pass
      // confirms; otherwise they are sorted keeping document order among
      // equal keys, and the last of each run of equal keys wins.
      if (!sorted) {
        std::stable_sort(members, members + n,
                         [](const Member& a, const Member& b) { return a.key() < b.key(); });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
          if (i + 1 < n && members[i + 1].key() == members[i].key()) continue;
          members[kept++] = members[i];
        }
        n = kept;
      }
      object.members = members;
    }
    object.size = static_cast<std::uint32_t>(n);
    values.resize(firstValue);
    keys.resize(firstKey);
    return deliver(object);
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    pieces.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    const std::string_view kept = keep(s);
    Node n;
    n.kind = Node::Kind::kString;
    n.size = static_cast<std::uint32_t>(kept.size());
    n.text = kept.data();
    return deliver(n);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    pieces.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    keys.push_back(keep(s));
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
    if (i == 0 && negative) return deliver(numberNode(-0.0));
    return deliver(numberNode(static_cast<double>(i)));
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    numberText.clear();
    return deliver(numberNode(static_cast<double>(u)));
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) { return number(d, s, ec); }
  bool on_bool(bool b, bj::error_code&) {
    Node n;
    n.kind = Node::Kind::kBool;
    n.flag = b;
    return deliver(n);
  }
  bool on_null(bj::error_code&) { return deliver(Node{}); }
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
// copy lives in the arena, since the document keeps views into its input;
// text without a lone half is used as it is.
std::string_view withoutLoneSurrogates(std::string_view text, std::pmr::memory_resource& arena) {
  // Cheap test first: no "\u" followed by d or D, nothing to do.
  bool suspect = false;
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
    if (at + 2 < text.size() && (text[at + 2] | 0x20) == 'd') {
      suspect = true;
      break;
    }
  }
  if (!suspect) return text;
  char* copy = nullptr;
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
      if (copy == nullptr) {
        copy = static_cast<char*>(arena.allocate(text.size(), 1));
        std::memcpy(copy, text.data(), text.size());
      }
      std::memcpy(copy + i, "\\ufffd", 6);
    }
    i += 5;
  }
  return copy == nullptr ? text : std::string_view(copy, text.size());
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

Error parseInto(Document& doc, std::string_view input, bool wholeDocument) {
  const std::string_view text = withoutLoneSurrogates(input, doc.arena());
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  // Invalid UTF-8 is kept as it is; the writer turns it into U+FFFD.
  opt.allow_invalid_utf8 = true;
  bj::basic_parser<Builder> parser(opt, doc.arena(), text);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Error{0, describeError(ec, parser.handler(), text, used)};
  if (wholeDocument && used != text.size()) {
    return Error{0, "invalid character " + quoteChar(static_cast<unsigned char>(text[used])) +
                        " after top-level value at offset " + std::to_string(used)};
  }
  doc.setRoot(parser.handler().values.back());
  return {};
}

// Arena bytes per byte of text, about: a number of a few digits becomes a
// 16-byte node, a member 32 bytes. Room that is never touched costs nothing.
std::size_t arenaHint(std::string_view text) { return text.size() * 4; }

Result<Value> parse(std::string_view text, bool wholeDocument) {
  Document doc(arenaHint(text));
  if (Error e = parseInto(doc, text, wholeDocument); failed(e)) return e;
  return toValue(doc.root());
}

// Recursion is bounded by kMaxDepth, and each level holds no more than a
// reference and an index.
void fill(Value& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      break;
    case Node::Kind::kBool:
      out.v = n.flag;
      break;
    case Node::Kind::kNumber:
      out.v = n.number;
      break;
    case Node::Kind::kString:
      out.v.emplace<std::string>(n.text, n.size);
      break;
    case Node::Kind::kArray: {
      Array& array = out.v.emplace<Array>(n.size);
      for (std::uint32_t i = 0; i < n.size; ++i) fill(array[i], n.items[i]);
      break;
    }
    case Node::Kind::kObject: {
      Object& object = out.v.emplace<Object>();
      for (std::uint32_t i = 0; i < n.size; ++i) {
        const Member& m = n.members[i];
        fill(object.emplace_hint(object.end(), std::string(m.key()), nullptr)->second, m.value);
      }
      break;
    }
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

const char* typeName(const Node& node) {
  static constexpr const char* kNames[] = {"null", "boolean", "number", "string", "array", "object"};
  return kNames[static_cast<int>(node.kind)];
}

Document::Document(std::size_t sizeHint)
    : arena_(std::make_unique<std::pmr::monotonic_buffer_resource>(std::max<std::size_t>(sizeHint, 256),
                                                                   &pageResource())) {}

void Document::wrapInList() {
  Node* item = static_cast<Node*>(arena_->allocate(sizeof(Node), alignof(Node)));
  *item = root_;
  Node list;
  list.kind = Node::Kind::kArray;
  list.size = 1;
  list.items = item;
  root_ = list;
}

Result<Document> readDocument(std::string_view text) {
  Document doc(arenaHint(text));
  if (Error e = parseInto(doc, text, true); failed(e)) return e;
  return doc;
}

Value toValue(const Node& node) {
  Value out;
  fill(out, node);
  return out;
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

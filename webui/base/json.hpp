#pragma once
// JSON values, reader and writer. One place for every rule:
// - objects keep their members in ascending byte order of the keys
//   (std::less<std::string> compares bytes as unsigned char);
// - documents are parsed whole (parseDocument) or as the first value of a
//   request body with the rest ignored (parseFirst);
// - numbers are read exactly from their text; a number beyond the range of a
//   double is an error; duplicate keys keep the last value;
// - nesting is bounded (kMaxDepth) so hostile input cannot exhaust the stack;
// - the writer escapes <, >, &, U+2028, U+2029, writes invalid UTF-8 as
//   U+FFFD and numbers in ECMAScript's shortest round-trip form.
// A document can also be read into an arena (readDocument) and written from
// there without ever becoming a Value: the path for large documents.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace json {

inline constexpr std::size_t kMaxDepth = 512;

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v{nullptr};

  Value() = default;
  Value(std::nullptr_t) {}                     // NOLINT
  Value(bool b) : v(b) {}                      // NOLINT
  Value(double d) : v(d) {}                    // NOLINT
  Value(int i) : v(static_cast<double>(i)) {}  // NOLINT
  Value(std::string s) : v(std::move(s)) {}    // NOLINT
  Value(const char* s) : v(std::string(s)) {}  // NOLINT
  Value(Array a) : v(std::move(a)) {}          // NOLINT
  Value(Object o) : v(std::move(o)) {}         // NOLINT

  bool isNull() const { return v.index() == 0; }
  bool isBool() const { return v.index() == 1; }
  bool isNumber() const { return v.index() == 2; }
  bool isString() const { return v.index() == 3; }
  bool isArray() const { return v.index() == 4; }
  bool isObject() const { return v.index() == 5; }
  bool asBool() const { return std::get<1>(v); }
  double asNumber() const { return std::get<2>(v); }
  const std::string& asString() const { return std::get<3>(v); }
  std::string& asString() { return std::get<3>(v); }
  const Array& asArray() const { return std::get<4>(v); }
  Array& asArray() { return std::get<4>(v); }
  const Object& asObject() const { return std::get<5>(v); }
  Object& asObject() { return std::get<5>(v); }

  friend bool operator==(const Value&, const Value&) = default;
};

// The name of a value's type for messages: "null", "boolean", "number",
// "string", "array", "object".
const char* typeName(const Value& v);

// Strict whole-document parse: exactly one value with only JSON white space
// around it. The error message says what was met and where, e.g.
// "invalid character 'x' after top-level value at offset 12".
Result<Value> parseDocument(std::string_view text);

// First value of a request body; whatever follows it is ignored. An empty or
// blank body is an error ("unexpected end of JSON input").
Result<Value> parseFirst(std::string_view text);

struct Member;

// One value of a Document: 16 bytes, read-only. Strings are not
// NUL-terminated; a string without escapes points into the parsed text.
struct Node {
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool flag = false;       // the value of a Bool
  std::uint32_t size = 0;  // bytes of a String, elements of an Array, members of an Object
  union {
    double number = 0;      // Number
    const char* text;       // String
    const Node* items;      // Array
    const Member* members;  // Object, in ascending byte order of the keys, no key twice
  };

  bool isNull() const { return kind == Kind::kNull; }
  bool isBool() const { return kind == Kind::kBool; }
  bool isNumber() const { return kind == Kind::kNumber; }
  bool isString() const { return kind == Kind::kString; }
  bool isArray() const { return kind == Kind::kArray; }
  bool isObject() const { return kind == Kind::kObject; }
  bool asBool() const { return flag; }
  double asNumber() const { return number; }
  std::string_view asString() const { return {text, size}; }
  std::span<const Node> asArray() const { return {items, size}; }
  std::span<const Member> asObject() const;
};

struct Member {
  const char* keyText = nullptr;
  std::uint32_t keySize = 0;
  Node value;
  std::string_view key() const { return {keyText, keySize}; }
};

inline std::span<const Member> Node::asObject() const { return {members, size}; }

// A parsed document whose values all live in one arena, released as one
// block with the Document. Its strings may point into the text it was read
// from, which must outlive it.
class Document {
 public:
  // sizeHint: the bytes the arena is likely to need; its first block.
  explicit Document(std::size_t sizeHint = 0);
  const Node& root() const { return root_; }
  // Makes the root a list that holds the old root as its only element.
  void wrapInList();

  // For the reader: the arena and the root.
  std::pmr::memory_resource& arena() { return *arena_; }
  void setRoot(const Node& root) { root_ = root; }

 private:
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_;
  Node root_;
};

// parseDocument's rules and messages, into an arena. text must outlive the
// result.
Result<Document> readDocument(std::string_view text);

// The Value that a node stands for.
Value toValue(const Node& node);

// The name of a node's type, as typeName gives it for a Value.
const char* typeName(const Node& node);

// Record decoding helper: the member for a field, matched exactly or, failing
// that, without regard to ASCII letter case. nullptr when absent.
const Value* findField(const Object& object, std::string_view field);

// Streaming writer for generic values and fixed records alike. Appends to
// out. Pretty form: two-space indentation, "[]"/"{}" for empty containers,
// no trailing line feed.
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}
  // Hands out's text to flush whenever a whole value leaves it at least
  // flushAt bytes long, then empties it: a large document is written in
  // pieces through a buffer that stays small. What is left at the end is the
  // caller's to flush.
  Writer(std::string& out, bool pretty, std::function<void(std::string_view)> flush, std::size_t flushAt)
      : out_(out), pretty_(pretty), flush_(std::move(flush)), flushAt_(flushAt) {}
  void null();
  void boolean(bool b);
  void number(double d);
  void string(std::string_view s);
  void beginArray();
  void endArray();
  void beginObject();
  void endObject();
  void key(std::string_view k);  // inside an object, before each member's value
  void value(const Value& v);    // a whole generic value (not recursive on the C++ stack)
  void value(const Node& v);     // the same for a Document's value

 private:
  template <class Tree>
  void walk(const typename Tree::Node& root);
  void beforeValue();
  std::string& out_;
  bool pretty_;
  std::function<void(std::string_view)> flush_;
  std::size_t flushAt_ = 0;
  struct Level {
    bool object;
    std::size_t count;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

std::string write(const Value& v);        // compact
std::string writePretty(const Value& v);  // two-space indentation
std::string write(const Node& v);
std::string writePretty(const Node& v);
void appendString(std::string& out, std::string_view s);  // quoted and escaped
void appendNumber(std::string& out, double d);            // ECMAScript form

}  // namespace json

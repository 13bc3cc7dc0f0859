/*
 * Checks JSON reading and writing, mostly by comparing whole texts and whole error messages, so a
 * change of wording or layout in the library has to be made here too. Text enters through
 * parseDocument, parseFirst or readDocument, and what they return goes back out through write or
 * writePretty. Tables of cases pin down the edges, while the tests at the end feed in random
 * values and damaged text from generators with fixed seeds, so a failure comes back on every run.
 * The tests share no state beyond a few small helpers and can run in any order.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace {

// Folds both outcomes into one string. An unexpected success comes back as "parsed: " plus the
// value, so a failed comparison shows what was accepted, and a test can also expect success by
// that prefix.
std::string parseError(std::string_view text, bool first = false) {
  auto r = first ? json::parseFirst(text) : json::parseDocument(text);
  if (r) return "parsed: " + json::write(*r);
  return r.error().message;
}

// The "error: " prefix cannot be mistaken for JSON output, so a rejected text never compares equal
// to an expected document.
std::string roundTrip(std::string_view text) {
  auto r = json::parseDocument(text);
  if (!r) return "error: " + r.error().message;
  return json::write(*r);
}

// Offsets count bytes from 0: in {"a":1,} the closing brace is byte 7. Text that merely stops too
// early, such as tru, is reported as an unexpected end without an offset. A leading zero is a
// complete number, so [01] fails at the 1 as something after an array element.
TEST(JsonParse, Errors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n\t ", "unexpected end of JSON input"},
      {"[1, 2", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string at offset 7"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at offset 7"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value at offset 5"},
      {"[1.]", "invalid character ']' in numeric literal at offset 3"},
      {"[true,tx]", "invalid character 'x' in literal at offset 7"},
      {"[\"a\\q\"]", "invalid character 'q' in string escape code at offset 4"},
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {"123 x", "invalid character 'x' after top-level value at offset 4"},
      {"{} {}", "invalid character '{' after top-level value at offset 3"},
      {"// c\n1", "invalid character '/' looking for beginning of value at offset 0"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal at offset 2"},
      {"[01]", "invalid character '1' after array element at offset 2"},
      {"1e400", "number 1e400 out of range"},
      {"-1e400", "number -1e400 out of range"},
      {"[1e99999999999]", "number out of range at offset 12"},
  };
  for (const auto& c : cases) {
    auto r = json::parseDocument(c.text);
    // The assertion leaves the test at once if a text is accepted, so error() below is read only
    // from a failed result.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

// parseFirst stops where the first value is complete: 12x gives 12, although parseDocument refuses
// anything but white space after the value. Empty or blank input holds no first value and stays an
// error.
TEST(JsonParse, FirstValueIgnoresWhatFollows) {
  EXPECT_EQ(parseError("{\"a\":1} trailing garbage", true), "parsed: {\"a\":1}");
  EXPECT_EQ(parseError("[1]]", true), "parsed: [1]");
  EXPECT_EQ(parseError("12x", true), "parsed: 12");
  EXPECT_EQ(parseError("null{", true), "parsed: null");
  EXPECT_EQ(parseError("", true), "unexpected end of JSON input");
  EXPECT_EQ(parseError(" \r\n", true), "unexpected end of JSON input");
  EXPECT_EQ(parseError("{\"a\":", true), "unexpected end of JSON input");
  // Broken input before the first value ends is still an error.
  EXPECT_EQ(parseError("[1 2]", true), "invalid character '2' after array element at offset 3");
}

// Builds the compact form, for example [[]] for depth 2, so the same string serves as input and as
// the expected output of write.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Runs f on a thread with a small stack, like the server's connection threads
// (sanitizers make every frame several times larger, and so do they).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSmallStack = 2 * 1024 * 1024;
#else
// With the limit of 512 levels this leaves 512 bytes of stack per level, so a reader or writer
// that recursed with larger frames would overrun it.
constexpr std::size_t kSmallStack = 256 * 1024;
#endif
template <class F>
void onSmallStack(F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t thread;
  // pthread_create takes a plain function pointer. A lambda without captures converts to one, so f
  // travels through the void pointer argument instead of a capture.
  auto body = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  // ASSERT_EQ returns from the enclosing function on failure, which compiles only because this
  // function returns void. It also keeps the join below from using a thread that was never
  // created.
  ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
  // The thread works on f through its address in this frame, so the function must not return
  // before the thread has ended.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A fatal assertion inside the lambda ends only the lambda. The failure is still recorded and the
// thread is joined as usual.
TEST(JsonParse, DepthLimitHoldsOnSmallStack) {
  onSmallStack([] {
    auto ok = json::parseDocument(nested(json::kMaxDepth));
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    // Writing the deepest accepted value back must not recurse either.
    EXPECT_EQ(json::write(*ok), nested(json::kMaxDepth));
    // The pretty form takes another path through the writer, with indentation that grows at each
    // level, and must be readable again at the full depth.
    auto again = json::parseDocument(json::writePretty(*ok));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(json::write(*again), nested(json::kMaxDepth));

    // One level too many: the 513th bracket stands at offset 512, and that is where the error
    // points.
    auto deep = json::parseDocument(nested(json::kMaxDepth + 1));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message, "nesting deeper than 512 levels at offset 512");

    // None of these brackets is ever closed, yet the depth error must win over the unexpected end,
    // which shows that reading stops at the limit instead of going through the whole text.
    auto hostile = json::parseFirst(std::string(1000000, '['));
    ASSERT_FALSE(hostile.ok());
    EXPECT_EQ(hostile.error().message, "nesting deeper than 512 levels at offset 512");
    std::string keyed;
    // Each piece is 5 bytes long, so the 513th opening brace stands at 512 * 5 = 2560. Objects
    // count towards the depth just as arrays do.
    for (int i = 0; i < 100000; ++i) keyed += "{\"k\":";
    EXPECT_EQ(json::parseDocument(keyed).error().message, "nesting deeper than 512 levels at offset 2560");
  });
}

// Too small and too large are treated differently: 1e-400 quietly becomes 0, while a number beyond
// the largest double is an error. 9007199254740993 is 2^53 + 1, halfway between two doubles, and
// has to round to the even one.
TEST(JsonParse, Numbers) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1.0", 1.0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"5e-324", 5e-324},
      {"1e-400", 0.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // ties to even
      {"18446744073709551616", 18446744073709551616.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"1E+2", 100.0},
  };
  for (const auto& c : cases) {
    auto r = json::parseDocument(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    ASSERT_TRUE(r->isNumber());
    EXPECT_EQ(r->asNumber(), c.value) << c.text;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign; signbit can.
    EXPECT_EQ(std::signbit(r->asNumber()), std::signbit(c.value)) << c.text;
  }
  // Just above the largest double, about 1.7977e308, so it must be refused and not read as
  // infinity.
  EXPECT_FALSE(json::parseDocument("1.8e308").ok());
}

// The cases sit on both sides of each change of layout in appendNumber. 1e20 has one digit and n =
// 21, so 20 zeros follow it; 1e21 has n = 22 and takes the exponent form. At the small end
// 0.000001 has n = -5 and stays plain, while 1e-7 has n = -6 and does not. Negative zero loses its
// sign.
TEST(JsonWrite, NumbersInEcmaScriptForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.000001, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-10, "-2.5e-10"},
      {123.456, "123.456"},
      {9007199254740992.0, "9007199254740992"},
      {INFINITY, "null"},
      {NAN, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    // appendNumber adds to what the string already holds, so each case starts with a fresh one.
    json::appendNumber(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    // A std::string carries its length. As a char pointer, the case that begins with a NUL byte
    // would read as empty.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "\"plain text\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=x>&</a>", "\"\\u003ca href=x\\u003e\\u0026\\u003c/a\\u003e\""},
      {"line\u2028para\u2029end", "\"line\\u2028para\\u2029end\""},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      // Each byte that starts no valid sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong "/"
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // cut short at the end
      {"\xE2\x82x", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""},
  };
  // A bad byte moves the writer on by exactly one byte. For ED A0 80, ED allows only 80 to 9F as
  // its second byte, so it is replaced alone; A0 and 80 then start nothing either, which makes
  // three replacements in all.
  for (const auto& c : cases) {
    std::string out;
    json::appendString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonParse, StringsKeepTheirBytes) {
  // The middle piece is an ordinary literal, because a raw one would keep \xff as four characters
  // instead of one byte.
  auto r = json::parseDocument(R"(["\u00e9\ud83d\ude00\n\"\/", "raw )"
                               "\xff"
                               R"(", "\u0000"])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& a = r->asArray();
  EXPECT_EQ(a[0].asString(), "\u00e9\U0001F600\n\"/");
  EXPECT_EQ(a[1].asString(), "raw \xff");
  // Built by count, since a literal holding only a NUL would convert to an empty string.
  EXPECT_EQ(a[2].asString(), std::string(1, '\0'));
  // Reading keeps the stray FF byte and only writing turns it into U+FFFD. The escaped slash comes
  // back bare, as the writer does not escape it.
  EXPECT_EQ(json::write(*r), "[\"\u00e9\U0001F600\\n\\\"/\",\"raw \xEF\xBF\xBD\",\"\\u0000\"]");
}

// A string cut inside a surrogate pair (what JSON.stringify writes for a
// JavaScript string cut inside an emoji) reads as U+FFFD, in every reader.
TEST(JsonParse, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\U0001F600";
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud800")", fffd},
      {R"("a\uDC00b")", "a" + fffd + "b"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\ud83d\ud83d\ude00")", fffd + grin},
      {R"("\ude00\ud83d\ude00\ud83d")", fffd + grin + fffd},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain text
      {R"("\\\ud800")", "\\" + fffd},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto whole = json::parseDocument(text);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(whole->asString(), want);
    // The text after the value holds an unclosed string with another lone surrogate, which
    // parseFirst must neither reject nor let affect the first value.
    auto first = json::parseFirst(text + " trailing \"\\udfff");
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->asString(), want);
    // Stripping the quotes and adding them again puts the same escapes in a key and in a value, so
    // both are checked.
    auto doc = json::readDocument("[{\"" + text.substr(1, text.size() - 2) + "\":" + text + "}]");
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    // The expected text is made by the writer too, since a want with a line feed or a backslash is
    // escaped again on output.
    const std::string quoted = json::write(json::Value(want));
    EXPECT_EQ(json::write(doc->root()), "[{" + quoted + ":" + quoted + "}]");
  }
  // The rewrite keeps every offset: errors further on point where they did.
  auto late = json::parseDocument(R"(["\ud800", x])");
  auto same = json::parseDocument(R"(["\u0041", x])");
  ASSERT_FALSE(late.ok());
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(late.error().message, same.error().message);
  // The repair must not hide real damage: an unclosed string and an escape with only three hex
  // digits are still errors.
  EXPECT_FALSE(json::parseDocument(R"("\ud800)").ok());
  EXPECT_FALSE(json::parseDocument(R"("\ud80")").ok());
}

// Keys come out by unsigned byte value, not in the order of the text: Z is 5A, a is 61, ~ is 7E
// and é starts with C3. The second b replaces the first, so 3 remains.
TEST(JsonParse, ObjectsKeepLastDuplicateAndByteOrder) {
  auto r = json::parseDocument(R"({"b":1,"a":2,"b":3,"Z":4,"\u00e9":5,"~":6,"":7})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(json::write(*r), R"({"":7,"Z":4,"a":2,"b":3,"~":6,"é":5})");
}

// Empty containers stay closed on one line because the writer indents a closing bracket only after
// at least one element.
TEST(JsonWrite, PrettyForm) {
  auto r = json::parseDocument(R"({"list":[1,"two",{"x":null,"y":true}],"empty":[],"none":{},"n":-0.5})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::writePretty(*r),
            "{\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    {\n"
            "      \"x\": null,\n"
            "      \"y\": true\n"
            "    }\n"
            "  ],\n"
            "  \"n\": -0.5,\n"
            "  \"none\": {}\n"
            "}");
  EXPECT_EQ(json::writePretty(json::Value(json::Array{})), "[]");
  EXPECT_EQ(json::writePretty(json::Value("s")), "\"s\"");
}

TEST(JsonWrite, RecordsThroughTheStreamingWriter) {
  std::string out;
  json::Writer w(out, true);
  w.beginObject();
  w.key("name");
  w.string("x");
  w.key("files");
  // A value right after a key takes neither a comma nor a new line; the writer remembers the key
  // until the value begins.
  w.beginArray();
  // A whole tree can be written in the middle of a streamed array. It takes its indentation from
  // the containers already open, so "k" stands 6 spaces in, below the outer object, the array and
  // its own object.
  w.value(json::Value(json::Object{{"k", 1}}));
  w.number(2);
  w.endArray();
  w.key("ok");
  w.boolean(false);
  w.endObject();
  EXPECT_EQ(out,
            "{\n  \"name\": \"x\",\n  \"files\": [\n    {\n      \"k\": 1\n    },\n    2\n  ],\n  \"ok\": "
            "false\n}");
}

TEST(Json, RoundTrip) {
  // These texts must already be in the writer's own form, with sorted keys, no spaces, shortest
  // numbers and HTML characters escaped, or they would not come back unchanged.
  const char* docs[] = {
      R"({"a":[1,2.5,-3e-7,1e+300,"x\u003cy"],"b":{"c":null,"d":[true,false,[],{}]}})",
      R"([[[[["deep"]]]],0.30000000000000004,1e+21,100000000000000000000])",
      R"("\u2028\u0026")",
      "null",
  };
  for (const char* doc : docs) {
    EXPECT_EQ(roundTrip(doc), doc);
    auto once = json::parseDocument(doc);
    ASSERT_TRUE(once.ok());
    auto twice = json::parseDocument(json::writePretty(*once));
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(*once, *twice);
  }
  // Other spellings settle into that form: 1.0 becomes 1, 1E2 becomes 100 and 0.5e1 becomes 5.
  EXPECT_EQ(roundTrip(" [ 1.0 , 1E2 ,\n 0.5e1 ] "), "[1,100,5]");
}

// The exact key wins although "Host" sorts before "host". Only without an exact match does letter
// case stop mattering, and even then the whole key has to match, so "hos" finds nothing.
TEST(Json, FindFieldPrefersExactKey) {
  json::Object o{{"Host", "upper"}, {"host", "exact"}, {"USER", "u"}};
  ASSERT_NE(json::findField(o, "host"), nullptr);
  EXPECT_EQ(json::findField(o, "host")->asString(), "exact");
  EXPECT_EQ(json::findField(o, "HOST")->asString(), "upper");  // first in byte order
  EXPECT_EQ(json::findField(o, "user")->asString(), "u");
  EXPECT_EQ(json::findField(o, "pass"), nullptr);
  EXPECT_EQ(json::findField(o, "hos"), nullptr);
}

TEST(Json, TypeNames) {
  EXPECT_STREQ(json::typeName(json::Value()), "null");
  EXPECT_STREQ(json::typeName(json::Value(true)), "boolean");
  EXPECT_STREQ(json::typeName(json::Value(1)), "number");
  // A char pointer also converts to bool in C++, so this checks that a literal becomes a string.
  EXPECT_STREQ(json::typeName(json::Value("")), "string");
  EXPECT_STREQ(json::typeName(json::Value(json::Array{})), "array");
  EXPECT_STREQ(json::typeName(json::Value(json::Object{})), "object");
}

// Any finite double, written and read back, is the same double.
TEST(Json, NumbersRoundTripExactly) {
  std::mt19937_64 rng(42);
  std::string out;
  for (int i = 0; i < 200000; ++i) {
    double d;
    const std::uint64_t bits = rng();
    // Random bits cover the whole range of exponents, including subnormal numbers, which scaled
    // random numbers would hardly reach.
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    // Every fourth round tries an everyday decimal instead, from -10000 to 10000 in steps of
    // 0.001. The remainder is cast to a signed type first, because an unsigned subtraction would
    // wrap around below zero.
    if (i % 4 == 0) d = static_cast<double>(static_cast<std::int64_t>(bits % 20000001) - 10000000) / 1000;
    out.clear();
    json::appendNumber(out, d);
    auto back = json::parseDocument(out);
    ASSERT_TRUE(back.ok()) << out << ": " << back.error().message;
    ASSERT_EQ(back->asNumber(), d) << out;
  }
}

json::Value randomValue(std::mt19937& rng, int depth) {
  // At depth 0 only the four scalar cases can be drawn, which ends the recursion.
  const int kind = static_cast<int>(rng() % (depth > 0 ? 6 : 4));
  switch (kind) {
    case 0:
      return rng() % 2 ? json::Value(nullptr) : json::Value(rng() % 2 == 0);
    case 1:
      // Multiples of 1/64 from -15625 up to just below 15625. Dividing by a power of two is exact
      // here, so no rounding enters the value itself.
      return json::Value(static_cast<double>(static_cast<int>(rng() % 2000000) - 1000000) / 64);
    case 2:
    case 3: {
      static const char* pieces[] = {"a",      "Z",      " ",      "\"",         "\\",     "/",
                                     "<",      ">",      "&",      "\n",         "\x01",   "\x7f",
                                     "\u00e9", "\u2028", "\u2029", "\U0001F600", "\uFFFF", "\u0000"};
      std::string s;
      for (unsigned n = rng() % 8; n > 0; --n) s += pieces[rng() % std::size(pieces)];
      if (s == "\u0000") s = std::string(1, '\0');
      return json::Value(std::move(s));
    }
    case 4: {
      json::Array a;
      for (unsigned n = rng() % 5; n > 0; --n) a.push_back(randomValue(rng, depth - 1));
      return json::Value(std::move(a));
    }
    default: {
      json::Object o;
      for (unsigned n = rng() % 5; n > 0; --n) {
        // Index 3 is the string alternative, which two of the four scalar cases yield, so about
        // half the keys are k0 to k49 and the others é. A repeated key overwrites its earlier
        // value, so the object can end up with fewer than n members.
        o[randomValue(rng, 0).v.index() == 3 ? "k" + std::to_string(rng() % 50) : "\u00e9"] =
            randomValue(rng, depth - 1);
      }
      return json::Value(std::move(o));
    }
  }
}

TEST(Json, RandomValuesRoundTrip) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const json::Value v = randomValue(rng, 5);
    for (const std::string& text : {json::write(v), json::writePretty(v)}) {
      auto back = json::parseDocument(text);
      ASSERT_TRUE(back.ok()) << text << ": " << back.error().message;
      ASSERT_EQ(*back, v) << text;
      // Both forms must lead back to the same compact text, whichever of them was read.
      ASSERT_EQ(json::write(*back), json::write(v));
    }
  }
}

// Damaged documents give a value or an error, never a crash or a hang.
TEST(Json, DamagedInputNeverCrashes) {
  const std::string seed = R"({"a":[1,-2.5e3,"x\u00e9\n",true,null,{"b":{}}],"c":"\ud83d\ude00"})";
  std::mt19937 rng(3);
  const char alphabet[] = "{}[]\",:0123456789.eE+-tfnul\\ \x00\x80\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string text = seed;
    for (unsigned n = 1 + rng() % 4; n > 0; --n) {
      const std::size_t at = rng() % (text.size() + 1);
      // The alphabet holds a NUL byte in its middle, so its length comes from sizeof, less the
      // final terminator; strlen would stop early.
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        // at may equal the size, which is fine for an insertion at the end, but there is no byte
        // there to erase or overwrite.
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    for (bool first : {false, true}) {
      auto r = first ? json::parseFirst(text) : json::parseDocument(text);
      if (r) {
        // Whatever was accepted must be written as valid JSON, even when damage left stray bytes
        // inside a string.
        auto again = json::parseDocument(json::write(*r));
        ASSERT_TRUE(again.ok()) << text;
      } else {
        ASSERT_FALSE(r.error().message.empty());
      }
    }
  }
}

}  // namespace

namespace {

// The arena form and the Value form of a document write the same text,
// compact and pretty, and convert into each other without loss.
TEST(JsonDocument, AgreesWithValues) {
  const char* docs[] = {
      R"({"b":1,"a":[true,null,-0.5e-9],"b":{"z":"\u00e9\n","y":"plain"},"a":"last"})",
      R"({"a":1,"a":2})",
      R"([{"k\u0000":"<&>","k":"\ud83d\ude00"},[],{},"",0,1e21,-0])",
      "\"raw \xff bytes\"",
      "null",
  };
  for (const char* text : docs) {
    SCOPED_TRACE(text);
    auto doc = json::readDocument(text);
    auto value = json::parseDocument(text);
    ASSERT_TRUE(doc.ok() && value.ok());
    // With repeated keys both forms must keep the last value and sort alike, or the texts would
    // differ.
    EXPECT_EQ(json::write(doc->root()), json::write(*value));
    EXPECT_EQ(json::writePretty(doc->root()), json::writePretty(*value));
    EXPECT_EQ(json::toValue(doc->root()), *value);
    EXPECT_STREQ(json::typeName(doc->root()), json::typeName(*value));
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 1000; ++i) {
    const json::Value v = randomValue(rng, 5);
    const std::string text = json::writePretty(v);
    auto doc = json::readDocument(text);
    ASSERT_TRUE(doc.ok()) << text;
    ASSERT_EQ(json::toValue(doc->root()), v) << text;
    // The text came from writePretty, so it is its own expected result.
    ASSERT_EQ(json::writePretty(doc->root()), text);
  }
  // Long strings with escapes reach the reader in pieces; keys too.
  std::string escaped, plain;
  // Each round adds 4 bytes of source and 3 bytes of content, so the string is 20000 bytes long in
  // the text and 15000 once read.
  for (int i = 0; i < 5000; ++i) {
    escaped += "ab\\n";
    plain += "ab\n";
  }
  // The text outlives the document: strings without escapes point into it.
  const std::string text = "{\"" + escaped + "\":[\"" + escaped + "\",\"x\"]}";
  auto pieces = json::readDocument(text);
  ASSERT_TRUE(pieces.ok());
  const json::Member& member = pieces->root().asObject()[0];
  EXPECT_EQ(member.key(), plain);
  EXPECT_EQ(member.value.asArray()[0].asString(), plain);
  EXPECT_EQ(member.value.asArray()[1].asString(), "x");
  // The same message and offset as parseDocument gives for this text.
  EXPECT_EQ(json::readDocument("[1,]").error().message,
            "invalid character ']' looking for beginning of value at offset 3");
}

TEST(JsonDocument, WrapsItsRootInAList) {
  auto doc = json::readDocument(R"({"b":1,"a":[]})");
  ASSERT_TRUE(doc.ok());
  // Changes the document in place: afterwards root() is an array whose single element is the
  // former root, with its keys still sorted.
  doc->wrapInList();
  EXPECT_EQ(json::writePretty(doc->root()), "[\n  {\n    \"a\": [],\n    \"b\": 1\n  }\n]");
}

}  // namespace

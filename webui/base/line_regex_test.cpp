/*
 * Checks the translation, the refusals and the running time of lineregex through its public
 * functions. Patterns that should compile go through findIn, which compiles and searches in one
 * step; those that should be refused go to compile directly, so that their error can be read. The
 * tests share no state and can run in any order.
 */
#include "base/line_regex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
bool findIn(std::string_view pattern, std::string_view text, bool ignoreCase = false) {
  auto prog = lineregex::compile(pattern, ignoreCase);
  // A pattern that fails to compile fails the test here, even where the caller expects no match
  // and would accept the false returned below. The check does not stop the function, so the return
  // tests prog again before using it.
  EXPECT_TRUE(prog) << pattern << ": " << (prog ? "" : prog.error().message);
  return prog && lineregex::find(*prog, text);
}

TEST(LineRegex, MatchesAsJavaScriptDoesForTheCommonSyntax) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
    bool ignoreCase = false;
  };
  // Rows that leave out the last value are case-sensitive. The rows with é and É fail if matching
  // goes by bytes: ^.$ would see two characters, and ÉTÉ would not fold to its lower-case form.
  const Case cases[] = {
      {"err", "an error here", true},
      {"^err", "an error", false},
      {"^an e", "an error", true},
      {"or$", "an error", true},
      {"ro$", "an error", false},
      {"e.r", "the err", true},
      {"a.c", "a\rc", false},  // . stops at line breaks
      {"colou?r", "color", true},
      {"x{2,3}y", "axxy", true},
      {"x{3}y", "axxy", false},
      {"x{2,}", "x", false},
      {"(ab|cd)+e", "zcdabe", true},
      {"(?:ab|cd){2}", "abxcd", false},
      {"(?<tag>\\d+)ms", "took 12ms", true},
      {"[a-c]+\\d", "xxbb7", true},
      {"[^a-z ]", "only lower case", false},
      {"[^a-z ]", "one Capital", true},
      {"\\bcat\\b", "concat", false},
      {"\\bcat\\b", "a cat.", true},
      {"\\Bcat", "concat", true},
      {"\\w+@\\w+", "root@rp", true},
      {"\\s\\S", "a b", true},
      {"\\x41\\u00e9\\u{1F600}", "A\xC3\xA9\xF0\x9F\x98\x80", true},
      {"^.$", "\xC3\xA9", true},       // one character, two bytes
      {"[é-ë]", "caf\xC3\xAA", true},  // classes hold code points
      {"\\.\\*\\[\\(", "a.*[(b", true},
      {"", "anything", true},
      {"a|", "zzz", true},
      {"ERROR", "an error", true, true},
      {"[A-C]x", "bX", true, true},
      {"[^a]", "A", false, true},
      {"ÉTÉ", "\xC3\xA9t\xC3\xA9", true, true},
      {"\\W", "abc", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findIn(c.pattern, c.text, c.ignoreCase), c.match) << c.pattern << " on " << c.text;
  }
}

TEST(LineRegex, RefusesWhatItCannotRunWithAMessage) {
  // Our own words where the browser's syntax asks for what no linear-time
  // engine does; the engine's own for plain mistakes.
  const std::pair<const char*, const char*> cases[] = {
      {"(a)\\1", "back-references are not supported by the log search"},
      {"(?<n>a)\\k<n>", "back-references are not supported by the log search"},
      {"a(?=b)", "look-ahead and look-behind are not supported by the log search"},
      {"a(?!b)", "look-ahead and look-behind are not supported by the log search"},
      {"(?<!a)b", "look-ahead and look-behind are not supported by the log search"},
      {"((a{100}){100}){100}", "the pattern is too large once its repetitions are counted out"},
      {"(ab", "missing ): (ab"},
      {"[z-a]", "invalid character class range: z-a"},
      {"*a", "no argument for repetition operator: *"},
  };
  for (const auto& [pattern, message] : cases) {
    const auto prog = lineregex::compile(pattern, false);
    // This has to stop the test, since the next line reads an error that a compiled pattern does
    // not have. In the nested repetition each count is only 100, but together they ask for 100 *
    // 100 * 100 = 1,000,000 copies of a.
    ASSERT_FALSE(prog) << pattern;
    EXPECT_EQ(prog.error().message, message) << pattern;
  }
  // One character over kMaxPattern; the pattern is otherwise plain, so the length alone gets it
  // refused.
  EXPECT_FALSE(lineregex::compile(std::string(2001, 'a'), false));
}

// The patterns that take a backtracking engine exponential time take this
// one time in proportion to the line.
TEST(LineRegex, PathologicalPatternsStayLinear) {
  // The final ! keeps (a+)+$ from matching at the end, and the other patterns need a b that the
  // line lacks, so the search has to rule out every way of splitting the a's.
  const std::string line = std::string(20000, 'a') + "!";
  for (const char* pattern : {"(a+)+$", "(a|aa)*b", "(a*)*b", "(.*a){20}b"}) {
    // The time covers compiling as well as searching, as findIn does both.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(findIn(pattern, line)) << pattern;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << pattern;
  }
}

}  // namespace

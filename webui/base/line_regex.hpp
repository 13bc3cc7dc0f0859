#pragma once
// Regular expressions for searching text a line at a time, in time linear
// in the line's length whatever the pattern: a Thompson NFA run over the
// line's code points (a pike VM without captures). std::regex backtracks,
// so a pattern such as (a+)+$ can take longer than the universe on a line
// of a few dozen characters; a search over a client's pattern cannot risk
// that.
//
// The syntax is the common part of JavaScript's: literals and escapes
// (\t \n \r \f \v \0 \xHH \uHHHH \u{H…} and escaped punctuation), . (any
// character but a line break), classes [...] and [^...] with ranges, \d \w
// \s and their negations, groups (...) and (?:...) and (?<name>...),
// alternation |, the quantifiers * + ? {n} {n,} {n,m} (a trailing ? is
// accepted), the anchors ^ and $ (the line's ends), and \b \B.
// Back-references and look-around need backtracking and are refused with a
// message that says so.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace lineregex {

// How large a pattern may grow once compiled (a counted repetition copies
// its operand): it bounds the work per character of a line.
inline constexpr std::size_t kMaxProgram = 20000;
inline constexpr std::size_t kMaxPattern = 2000;

enum class Op : std::uint8_t { Char, Any, Class, Split, Jmp, Begin, End, WordB, NotWordB, Match };

struct Inst {
  Op op = Op::Match;
  std::uint32_t a = 0;  // Char: the code point; Class: its index; Split/Jmp: a target
  std::uint32_t b = 0;  // Split: the second target
};

struct Range {
  char32_t lo;
  char32_t hi;
};

struct Program {
  std::vector<Inst> code;
  std::vector<std::vector<Range>> classes;  // sorted, merged
  bool ignoreCase = false;
};

// Compiles `pattern`; the error's message says what is wrong and where.
Result<Program> compile(std::string_view pattern, bool ignoreCase);

enum class Found { No, Yes, OutOfTime };

// Whether the pattern matches anywhere in `text` (UTF-8; an invalid byte is
// a character of its own that only . and negated classes match). Gives up
// with OutOfTime once `deadline` has passed.
Found find(const Program& program, std::string_view text, std::chrono::steady_clock::time_point deadline);

// The simple case folding this search uses: ASCII, Latin-1, Greek and
// Cyrillic capitals to their small letters.
char32_t fold(char32_t c);

}  // namespace lineregex

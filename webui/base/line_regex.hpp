#pragma once
// Regular expressions for searching text a line at a time, in time linear in
// the line's length whatever the pattern: RE2 runs without backtracking, so
// a client's (a+)+$ cannot stall a search the way it stalls std::regex.
//
// Patterns are written as in the browser (JavaScript's syntax), since the
// console searches what it holds with the browser's own engine: \uHHHH,
// \u{H…} and (?<name>…) are taken to RE2's spelling. Back-references and
// look-around need backtracking and are refused with a message that says
// so.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace re2 {
class RE2;
}

namespace lineregex {

inline constexpr std::size_t kMaxPattern = 2000;

struct Program {
  std::shared_ptr<const re2::RE2> re;
};

// Compiles `pattern`; the error's message says what is wrong.
Result<Program> compile(std::string_view pattern, bool ignoreCase);

// Whether the pattern matches anywhere in `text` (UTF-8).
bool find(const Program& program, std::string_view text);

// The pattern in RE2's spelling, or why it cannot be run.
Result<std::string> fromJavaScript(std::string_view pattern);

}  // namespace lineregex

#pragma once
// Small text helpers shared by every layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Removes leading and trailing characters with the Unicode White_Space
// property (UTF-8 encoded), e.g. space, tab, CR, LF, VT, FF, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::string_view trimUnicodeSpace(std::string_view s);

// Removes leading and trailing spaces and tabs: the optional white space
// around HTTP header values and the items of their lists.
std::string_view trimSpaceTab(std::string_view s);

// Takes the first item of a comma-separated header list off the front of
// list and returns it trimmed of spaces and tabs; it may be empty, as
// lists allow. Called while list is not empty, it walks every item.
std::string_view nextListItem(std::string_view& list);

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";
// Appends the byte as two lower-case hexadecimal digits, high half first.
void appendHexByte(std::string& out, unsigned char byte);
// Appends the byte as a percent escape: "%" and two upper-case digits.
void appendPercentEscape(std::string& out, unsigned char byte);
// Appends n in decimal, or in another base up to 36 with lower-case digits.
void appendNumber(std::string& out, std::uint64_t n, int base = 10);
// A whole number written in decimal digits alone: no sign, no spaces.
std::optional<std::uint64_t> parseDecimal(std::string_view s);

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// The system's description of an errno value, first letter in lower case
// ("no such file or directory").
std::string errnoText(int err);
// "op path: description", the failure text of a file operation.
std::string fileError(std::string_view op, std::string_view path, int err);

// Last path element: trailing "/" removed, then what follows the last "/";
// "" gives "." and a text of only "/" gives "/".
std::string pathBase(std::string_view p);

// Lexical path cleaning: doubled "/" folded, "." and ".." resolved, never
// above the root of a rooted path; "" gives ".". Does not keep a trailing "/".
std::string cleanPath(std::string_view p);

// HTML escaping of & < > " ' as &amp; &lt; &gt; &#34; &#39;
std::string htmlEscape(std::string_view s);

// Percent-decoding. plusAsSpace for query components. Fails (returns false)
// on a malformed escape.
bool percentDecode(std::string_view in, std::string& out, bool plusAsSpace);
// Escapes a text for use as a URL path (keeps unreserved and "/" characters).
std::string escapePath(std::string_view s);

// The plain-text form of a list of texts: "[a b c]".
std::string listText(const std::vector<std::string>& items);

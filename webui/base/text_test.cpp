/*
 * Checks the text helpers against fixed inputs and expected outputs, with the weight on edges:
 * empty input, broken UTF-8, malformed escapes and paths that climb above their start. Longer
 * lists of cases sit in tables, where a failure prints the input that caused it. The tests share
 * no state, so they can run in any order.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Text, TrimUnicodeSpace) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u0085\u00a0x\u1680\u2000\u200a", "x"},
      {"\u2028\u2029\u202f\u205f\u3000pw\u3000", "pw"},
      // Neighbours of the space characters are not space.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\u00a1x", "\u00a1x"},
      {"x\u2027", "x\u2027"},
      // A lone lead or trail byte is kept, never split or dropped.
      {"\xC2x\xC2", "\xC2x\xC2"},
      {"\x85x\xA0", "\x85x\xA0"},
      {"\xE2\x80", "\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.out) << c.in;
}

// Header white space is space and tab only: a CR, LF or no-break space is
// part of the value and must stay visible to the checks after the trim.
TEST(Text, TrimSpaceTab) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},       {" \t ", ""},       {"\t close \t", "close"},
      {"a b", "a b"}, {"\rx\n", "\rx\n"}, {"\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimSpaceTab(in), out) << in;
}

TEST(Text, ListItemsAreWalkedTrimmedAndMayBeEmpty) {
  // Two commas in a row give an empty item between them. The last comma is used up together with
  // "chunked", which leaves list empty and ends the loop, so no fourth item follows.
  std::string_view list = " gzip ,, chunked\t,";
  std::vector<std::string_view> items;
  while (!list.empty()) items.push_back(nextListItem(list));
  EXPECT_EQ(items, (std::vector<std::string_view>{"gzip", "", "chunked"}));
}

TEST(Text, HexAndDecimal) {
  std::string out;
  // 0x00 and 0x0f show that a leading zero is kept; 0xa5 and 0xff lie above 127, where a signed
  // char would turn negative.
  for (unsigned char c : {0x00, 0x0f, 0xa5, 0xff}) appendHexByte(out, c);
  EXPECT_EQ(out, "000fa5ff");
  out.clear();
  for (unsigned char c : {0x0a, 0xe2, 0x7f}) appendPercentEscape(out, c);
  EXPECT_EQ(out, "%0A%E2%7F");
  out = "n=";
  appendNumber(out, 0);
  out += ',';
  appendNumber(out, 18446744073709551615u);
  out += ',';
  appendNumber(out, 4096, 16);
  EXPECT_EQ(out, "n=0,18446744073709551615,1000");
}

TEST(Text, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a/./b/", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/./b/../c/", "/a/c"},
      {"../a/..", ".."},
      {"abc/def/..", "abc"},
  };
  // In "a/../../b" the first ".." cancels "a" and the second finds nothing left to cancel, so it
  // stays: "../b". In a rooted path such a ".." is dropped instead, as "/../a" shows.
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Text, PathBase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},          {"/", "/"}, {"///", "/"}, {"a", "a"}, {"/x/vantrel", "vantrel"},
               {"dir/sub/", "sub"}};
  for (const auto& c : cases) EXPECT_EQ(pathBase(c.in), c.out) << c.in;
}

TEST(Text, PercentDecode) {
  std::string out;
  EXPECT_TRUE(percentDecode("a%20b+c%2Fd%e2%82%AC", out, false));
  EXPECT_EQ(out, "a b+c/d\u20ac");
  // out still holds the previous result here, so this also shows that decoding replaces its
  // content. The "+" that comes from %2B must not become a space in turn.
  EXPECT_TRUE(percentDecode("a+b%2B", out, true));
  EXPECT_EQ(out, "a b+");
  for (const char* bad : {"%", "%2", "a%g0", "%0x", "100%"}) {
    EXPECT_FALSE(percentDecode(bad, out, false)) << bad;
  }
}

TEST(Text, EscapePathRoundTrips) {
  EXPECT_EQ(escapePath("a b#?.png"), "a%20b%23%3F.png");
  EXPECT_EQ(escapePath("dir/x%y\"<>\\"), "dir/x%25y%22%3C%3E%5C");
  EXPECT_EQ(escapePath("keep-_.~/$&+,:;=@AZaz09"), "keep-_.~/$&+,:;=@AZaz09");
  // "100%.csv" would be a malformed escape if its "%" were left as it is, and \xff is not valid
  // UTF-8, so the round trip has to work on bytes.
  for (std::string name : {"a b#?.png", "100%.csv", "caf\u00e9/\xff\x01", "semi;colon&amp"}) {
    std::string back;
    ASSERT_TRUE(percentDecode(escapePath(name), back, false)) << name;
    EXPECT_EQ(back, name);
  }
}

TEST(Text, Small) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({"./vantrel", "-n", "3"}), "[./vantrel -n 3]");
  EXPECT_TRUE(equalsIgnoreAsciiCase("Host", "hOST"));
  EXPECT_FALSE(equalsIgnoreAsciiCase("Host", "Hos"));
  // In UTF-8 these letters are C3 89 and C3 A9, which differ by 0x20 just as "A" and "a" do. Only
  // ASCII letters may be folded, so they stay unequal.
  EXPECT_FALSE(equalsIgnoreAsciiCase("\u00c9", "\u00e9"));
  EXPECT_EQ(toLowerAscii("AbC-\u00c9"), "abc-\u00c9");
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(fileError("open", "x", EACCES), "open x: permission denied");
  EXPECT_EQ(errnoText(EISDIR), "is a directory");
}

}  // namespace

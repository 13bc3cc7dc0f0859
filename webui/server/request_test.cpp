/*
 * Exercises Request without a connection: each test builds one by hand, through rawQuery, headers,
 * setTarget or a reader from bodyFrom. The query, cookie and target tests walk tables of inputs
 * with expected results and print the input when a row fails. In the lookup tables std::nullopt
 * means absent and "" means present but empty, a difference the rows pin down.
 */
#include "server/request.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/reply_capture.hpp"

namespace {

// rawQuery is assigned to the field directly, so it is written without the leading "?".
struct QueryCase {
  const char* rawQuery;
  const char* name;
  std::optional<std::string> want;
};

TEST(RequestQuery, FirstValueDecoded) {
  // Escapes are decoded once: "%2B" gives a plus that is not turned into a space afterwards.
  // "flag" and "flag=" both count as present.
  const QueryCase cases[] = {
      {"host=rp-f0a1.local", "host", "rp-f0a1.local"},
      {"a=1&a=2", "a", "1"},
      {"a+b=c+d", "a b", "c d"},
      {"x=%41%2f%2B", "x", "A/+"},
      {"flag", "flag", ""},
      {"flag=", "flag", ""},
      {"=v", "", "v"},
      {"&&a=1&", "a", "1"},
      {"a=1", "A", std::nullopt},
      {"", "a", std::nullopt},
      // a malformed escape skips only its own pair
      {"a=%zz&a=ok", "a", "ok"},
      {"a=%4", "a", std::nullopt},
      {"%g=1&b=2", "b", "2"},
      // a pair holding ";" is not guessed at
      {"a=1;b=2&b=3", "b", "3"},
      {"k=%E2%82%AC", "k", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    Request r;
    r.rawQuery = c.rawQuery;
    EXPECT_EQ(r.queryValue(c.name), c.want) << "query " << c.rawQuery << " name " << c.name;
  }
}

// Each entry of lines becomes a Cookie header of its own, in order; an empty list means no such
// header.
struct CookieCase {
  std::vector<std::string> lines;
  const char* name;
  std::optional<std::string> want;
};

TEST(RequestCookie, RfcParsingAcrossHeaders) {
  // "auth_tokenx" and "xauth_token" catch a lookup that would match only the start or end of a
  // name.
  const CookieCase cases[] = {
      {{"auth_token=abc"}, "auth_token", "abc"},
      {{"a=1; auth_token=xyz; b=2"}, "auth_token", "xyz"},
      {{"a=1;auth_token=xyz"}, "auth_token", "xyz"},
      {{"auth_token=\"quoted\""}, "auth_token", "quoted"},
      {{"auth_token=\""}, "auth_token", std::nullopt},
      {{"auth_token=first", "auth_token=second"}, "auth_token", "first"},
      {{"other=1", "auth_token=second"}, "auth_token", "second"},
      {{"Auth_Token=x"}, "auth_token", std::nullopt},
      {{"auth_token="}, "auth_token", ""},
      {{"auth_tokenx=1; xauth_token=2"}, "auth_token", std::nullopt},
      // an invalid value is skipped, a later valid one found
      {{"auth_token=a\\b; auth_token=good"}, "auth_token", "good"},
      {{"  auth_token=sp  ;"}, "auth_token", "sp"},
      {{}, "auth_token", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    for (const auto& line : c.lines) r.headers.add("Cookie", line);
    // The row without headers has no lines[0] to print.
    EXPECT_EQ(r.cookie(c.name), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

// The header name must match whole but in any case: "Set-Cookie" comes first and is still passed
// over for "cookie".
TEST(RequestCookie, OnlyCookieHeadersCount) {
  Request r;
  r.headers.add("Set-Cookie", "auth_token=no");
  r.headers.add("cookie", "auth_token=yes");
  EXPECT_EQ(r.cookie("auth_token"), "yes");
}

// The fields after ok are compared only when ok is true, so refused rows leave them blank.
struct TargetCase {
  const char* target;
  bool ok;
  const char* path;
  const char* rawPath;
  const char* rawQuery;
  bool hasQuery;
};

TEST(RequestTarget, OriginAndAbsoluteForms) {
  const TargetCase cases[] = {
      {"/", true, "/", "/", "", false},
      {"/api/deploy?host=a%20b", true, "/api/deploy", "/api/deploy", "host=a%20b", true},
      {"/data/a%20b/c.png", true, "/data/a b/c.png", "/data/a%20b/c.png", "", false},
      {"/x?", true, "/x", "/x", "", true},
      {"/a+b", true, "/a+b", "/a+b", "", false},
      {"/%2e%2e/x", true, "/../x", "/%2e%2e/x", "", false},
      {"http://host:3334/p?q=1", true, "/p", "/p", "q=1", true},
      {"HTTP://host", true, "/", "/", "", false},
      {"http://host?x", true, "/", "/", "x", true},
      {"/bad%zz", false, "", "", "", false},
      {"/nul%00", false, "", "", "", false},
      {"*", false, "", "", "", false},
      {"host:3334", false, "", "", "", false},
      {"ftp://host/x", false, "", "", "", false},
      {"", false, "", "", "", false},
  };
  for (const auto& c : cases) {
    Request r;
    const bool ok = r.setTarget(c.target);
    EXPECT_EQ(ok, c.ok) << c.target;
    // Checked for refused targets too, since setTarget stores its input before judging it.
    EXPECT_EQ(r.target, c.target);
    // A wrong ok has been reported above; comparing the parts as well would only add noise.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.rawPath, c.rawPath) << c.target;
    EXPECT_EQ(r.rawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(r.hasQuery, c.hasQuery) << c.target;
  }
}

using testcap::bodyFrom;

TEST(RequestBody, ReadBodyGathersAllPieces) {
  // Larger than the 16384 bytes readBody asks for at a time, so at least seven reads must be
  // joined. The different last byte shows up a lost or misplaced tail.
  std::string big(100000, 'x');
  big[99999] = 'y';
  BodyReader reader = bodyFrom(big, 7000, false);
  Request r;
  r.body = &reader;
  auto body = r.readBody();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, big);
  // Once the end was reached, another read has to report 0 again and not an error.
  char c;
  auto more = r.readSome(&c, 1);
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(*more, 0u);
}

// The reader's error must come out of readBody unchanged, in place of the bytes gathered before
// it.
TEST(RequestBody, EarlyEndIsAnError) {
  BodyReader reader = bodyFrom("partial", 3, true);
  Request r;
  // The request only points to the reader, which therefore has to outlive the reads.
  r.body = &reader;
  auto body = r.readBody();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message, "unexpected EOF");
}

// body is null by default, which reads as an empty success.
TEST(RequestBody, NoBodyReadsEmpty) {
  Request r;
  auto body = r.readBody();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "");
}

}  // namespace

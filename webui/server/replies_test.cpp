/*
 * Checks the reply helpers by running small handlers against a request made from a method and a
 * target, then comparing the captured status, headers and body. The expected values include what
 * Reply adds on completion, such as the counted Content-Length and a sniffed Content-Type.
 * keepingQuery only builds a string, so it is called directly.
 */
#include "server/replies.hpp"

#include <gtest/gtest.h>

#include "testing/reply_capture.hpp"

namespace {

using testcap::run;

TEST(ReplyError, ReplacesTypeDropsLengthKeepsTheRest) {
  auto c = run(
      [](Reply& r, const Request&) {
        r.headers().set("Content-Type", "application/json");
        r.headers().set("Content-Length", "99");
        r.headers().set("X-Content-Type-Options", "sniff");
        r.headers().set("Pragma", "no-cache");
        replyError(r, 405, "Method Not Allowed");
      },
      "GET", "/x");
  EXPECT_EQ(c.status, 405);
  EXPECT_EQ(c.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(c.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(c.get("Pragma"), "no-cache");
  // The 99 is gone and the length is counted afresh: 18 characters of message plus the line feed.
  EXPECT_EQ(c.get("Content-Length"), "19");
  EXPECT_EQ(c.body, "Method Not Allowed\n");
}

TEST(ReplyJSON, CompactWithLineFeedAsJSONUnlessTheCallerChose) {
  auto c = run(
      [](Reply& r, const Request&) {
        json::Object o;
        o["status"] = "ok";
        o["a"] = json::Array{1, "<"};
        // Recorded before replyJSON, whose write would otherwise settle on 200.
        r.writeHeader(201);
        replyJSON(r, o);
      },
      "GET", "/x");
  EXPECT_EQ(c.status, 201);
  EXPECT_EQ(c.get("Content-Type"), "application/json");
  EXPECT_EQ(c.body, "{\"a\":[1,\"\\u003c\"],\"status\":\"ok\"}\n");
  auto t = run(
      [](Reply& r, const Request&) {
        r.headers().set("Content-Type", "text/plain; charset=utf-8");
        replyJSONText(r, "[]");
      },
      "GET", "/x");
  EXPECT_EQ(t.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.body, "[]\n");
}

TEST(KeepingQuery, AnyQuerySentIsKept) {
  // The cases are no query, a bare "?", a key without a value, and escapes that must not be
  // decoded or rewritten.
  const std::pair<const char*, const char*> cases[] = {
      {"/from", "to/"}, {"/from?", "to/?"}, {"/from?a=1&b", "to/?a=1&b"}, {"/from?q=%20+x", "to/?q=%20+x"}};
  for (const auto& [target, want] : cases) {
    EXPECT_EQ(keepingQuery("to/", testcap::makeRequest("GET", target)), want) << target;
  }
}

TEST(ReplyEmptyAndText, LengthsAndTypes) {
  auto e = run([](Reply& r, const Request&) { replyEmpty(r); }, "POST", "/x");
  EXPECT_EQ(e.status, 200);
  // The zero length comes from Reply; with no body there is nothing to sniff, hence no type.
  EXPECT_EQ(e.get("Content-Length"), "0");
  EXPECT_FALSE(e.has("Content-Type"));
  EXPECT_EQ(e.body, "");
  auto t = run([](Reply& r, const Request&) { replyText(r, "Config saved"); }, "POST", "/x");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body, "Config saved");
  // replyText sets no type, so this one is sniffed from the text.
  EXPECT_EQ(t.get("Content-Type"), "text/plain; charset=utf-8");
}

// One redirect and its expected reply. presetType makes the handler set "application/json"
// beforehand, which must survive and suppress the anchor body.
struct RedirectCase {
  const char* method;
  const char* target;
  int status;
  bool presetType;
  const char* location;
  const char* contentType;  // "" = none
  const char* body;
};

TEST(ReplyRedirect, Table) {
  // The first rows vary the method for one target: GET gets a type and an anchor, HEAD the type
  // alone, POST neither. The last row shows the two escapings apart: quotes and angle brackets
  // stay raw in Location but become entities in the body.
  const RedirectCase cases[] = {
      {"GET", "/login", 302, false, "/login", "text/html; charset=utf-8",
       "<a href=\"/login\">Found</a>.\n\n"},
      {"HEAD", "/login", 302, false, "/login", "text/html; charset=utf-8", ""},
      {"POST", "/login", 302, false, "/login", "", ""},
      {"GET", "/", 301, true, "/", "application/json", ""},
      // Path targets are cleaned; a trailing slash and the query survive.
      {"GET", "/a//b/../c/?x=1&y=2", 301, false, "/a/c/?x=1&y=2", "text/html; charset=utf-8",
       "<a href=\"/a/c/?x=1&amp;y=2\">Moved Permanently</a>.\n\n"},
      // "//host" must not leave the server.
      {"GET", "//evil.example/x", 302, false, "/evil.example/x", "text/html; charset=utf-8",
       "<a href=\"/evil.example/x\">Found</a>.\n\n"},
      // Relative references stay as given.
      {"GET", "./", 301, false, "./", "text/html; charset=utf-8",
       "<a href=\"./\">Moved Permanently</a>.\n\n"},
      {"GET", "/\"<x>", 302, false, "/\"<x>", "text/html; charset=utf-8",
       "<a href=\"/&#34;&lt;x&gt;\">Found</a>.\n\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto c = run(
        [&](Reply& r, const Request& req) {
          // Has to precede replyRedirect, which looks at the type on entry.
          if (tc.presetType) r.headers().set("Content-Type", "application/json");
          replyRedirect(r, req, tc.target, tc.status);
        },
        tc.method, "/from");
    EXPECT_EQ(c.status, tc.status);
    EXPECT_EQ(c.get("Location"), tc.location);
    EXPECT_EQ(c.get("Content-Type"), tc.contentType);
    // Wrapped in std::string so that the text is compared, not two pointers.
    if (tc.method != std::string("HEAD")) {
      EXPECT_EQ(c.body, tc.body);
    }
  }
}

// Each byte of a UTF-8 sequence is escaped on its own, so the two-byte C3 A9 becomes %C3%A9, while
// the ASCII letters between stay as they are.
TEST(ReplyRedirect, NonAsciiLocationIsPercentEncoded) {
  auto c =
      run([](Reply& r, const Request& q) { replyRedirect(r, q, "/d\xC3\xA9j\xC3\xA0", 302); }, "GET", "/x");
  EXPECT_EQ(c.get("Location"), "/d%C3%A9j%C3%A0");
}

}  // namespace

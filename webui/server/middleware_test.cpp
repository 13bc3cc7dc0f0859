/*
 * Wraps a handler that replies with the paths it was given in each of the two middleware
 * functions. The reply body then shows whether the wrapped handler ran and which paths reached it,
 * next to the captured headers and status.
 */
#include "server/middleware.hpp"

#include <gtest/gtest.h>

#include "server/replies.hpp"
#include "testing/reply_capture.hpp"

namespace {

// The "|" keeps the decoded and raw paths apart, so one string checks both: "/data/a%20b" without
// its prefix gives "a b|a%20b".
Handler echoPaths() {
  return [](Reply& r, const Request& q) { replyText(r, q.path + "|" + q.rawPath); };
}

TEST(NoCacheMiddleware, SetsAllThreeThenCallsNext) {
  auto c = testcap::run(noCacheMiddleware(echoPaths()), "GET", "/a");
  EXPECT_EQ(c.get("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(c.get("Pragma"), "no-cache");
  EXPECT_EQ(c.get("Expires"), "0");
  EXPECT_EQ(c.body, "/a|/a");
}

TEST(StripPrefixMiddleware, Table) {
  const Handler h = stripPrefixMiddleware("/data/", echoPaths());
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/data/s1/a.png", 200, "s1/a.png|s1/a.png"},
      {"/data/", 200, "|"},
      {"/data/a%20b", 200, "a b|a%20b"},
      {"/data/x%2Fy", 200, "x/y|x%2Fy"},
      // The raw form must carry the prefix too.
      {"/dat%61/x", 404, "404 page not found\n"},
      {"/other/x", 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto c = testcap::run(h, "GET", tc.target);
    EXPECT_EQ(c.status, tc.status);
    EXPECT_EQ(c.body, tc.body);
  }
}

TEST(StripPrefixMiddleware, LeavesTheIncomingRequestAlone) {
  // Calling the handler directly keeps q at hand, so its paths can be compared after the call.
  const Request q = testcap::makeRequest("GET", "/data/x");
  std::string out;
  Reply reply(&out);
  stripPrefixMiddleware("/data/", echoPaths())(reply, q);
  EXPECT_EQ(q.path, "/data/x");
  EXPECT_EQ(q.rawPath, "/data/x");
}

}  // namespace

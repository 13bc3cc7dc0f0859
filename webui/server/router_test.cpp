/*
 * Sends in-memory requests through Router::serve and judges the routing from the captured status,
 * headers and body. The handlers made by tag() put their own name into X-Route, which shows which
 * entry served a request. The resolution and guard tests share the routes of table(); the other
 * tests build small routers of their own. A lambda wraps serve each time because testcap::run
 * takes a handler.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include "server/replies.hpp"
#include "testing/reply_capture.hpp"

namespace {

// The name is captured by value, so the handler stays valid after this call has returned.
Handler tag(std::string name) {
  return [name](Reply& r, const Request& q) {
    r.headers().set("X-Route", name);
    replyText(r, q.path);
  };
}

// The entries overlap: "/data/deep/x" fits "/", "/data/" and "/data/deep/", and the cases below
// expect the longest, "deep". An entry ending in a slash covers what lies under it, one without
// covers only itself, so "/login/" falls through to "/".
Router table() {
  Router r;
  r.add("/login", tag("login"));
  r.add("/", tag("root"));
  r.add("/api/devices", tag("devices"));
  r.add("/api/devices/check", tag("check"));
  r.add("/data/", tag("data"));
  r.add("/data/deep/", tag("deep"));
  return r;
}

struct Case {
  const char* target;
  int status;
  const char* route;     // X-Route when served
  const char* location;  // Location when redirected
};

TEST(Router, ResolutionTable) {
  const Router router = table();
  // Holds the router by reference, so the router must outlive it.
  const Handler h = [&](Reply& r, const Request& q) { router.serve(r, q); };
  const Case cases[] = {
      {"/login", 200, "login", ""},
      {"/login/", 200, "root", ""},
      {"/api/devices", 200, "devices", ""},
      {"/api/devices/check", 200, "check", ""},
      {"/api/devices/", 200, "root", ""},
      {"/api/unknown", 200, "root", ""},
      {"/", 200, "root", ""},
      {"/data/", 200, "data", ""},
      {"/data/s1/a.png", 200, "data", ""},
      {"/data/deep/x", 200, "deep", ""},
      {"/data", 301, "", "/data/"},
      {"/data?x=1", 301, "", "/data/?x=1"},
      {"/data/deep", 301, "", "/data/deep/"},
      // Unclean paths never reach a route.
      {"/a/../data/", 301, "", "/data/"},
      {"//api//devices", 301, "", "/api/devices"},
      {"/x/./y/?q=%20", 301, "", "/x/y/?q=%20"},
      {"/../../etc/passwd", 301, "", "/etc/passwd"},
      {"/data/..", 301, "", "/"},
      {"/data/.", 301, "", "/data"},
      // The escaped path is what is cleaned; encoded dots are names here.
      {"/data/%2e%2e/x", 200, "data", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto c = testcap::run(h, "GET", tc.target);
    EXPECT_EQ(c.status, tc.status);
    // An empty string in the table asks for a field that is missing or empty, so each 301 row also
    // checks that no tagged handler ran.
    EXPECT_EQ(c.get("X-Route"), tc.route);
    EXPECT_EQ(c.get("Location"), tc.location);
  }
}

TEST(Router, NoRouteAndNotAPath) {
  // With no "/" entry there is nothing to catch "/other", hence the 404.
  Router router;
  router.add("/only", tag("only"));
  auto c = testcap::run([&](Reply& r, const Request& q) { router.serve(r, q); }, "GET", "/other");
  EXPECT_EQ(c.status, 404);
  EXPECT_EQ(c.body, "404 page not found\n");

  // Filled in by hand instead of through makeRequest, so setTarget is not called and no path is
  // derived from "*".
  Request star;
  star.method = "OPTIONS";
  star.target = "*";
  auto s = testcap::run([&](Reply& r, const Request& q) { router.serve(r, q); }, star);
  EXPECT_EQ(s.status, 400);
}

TEST(Router, GuardsRunFirstAndInOrder) {
  Router router = table();
  std::string seen;
  // The first guard only marks the reply; the second answers POSTs itself.
  router.guard([&](Reply& r, const Request& q) {
    // Each guard adds its letter, which makes both the calls and their order visible in seen.
    seen += "a";
    r.headers().set("X-Marked", q.path);
    // False hands the request on to the next guard or the routes; true means the guard has replied
    // and routing stops.
    return false;
  });
  router.guard([&](Reply& r, const Request& q) {
    seen += "b";
    if (q.method != "POST") return false;
    replyError(r, 403, "refused");
    return true;
  });
  const Handler h = [&](Reply& r, const Request& q) { router.serve(r, q); };
  // Before redirects as well as routes.
  for (const char* target : {"/api/devices", "//api//devices", "/data"}) {
    SCOPED_TRACE(target);
    // The guards keep appending to the same string; without this the second target would leave
    // "abab".
    seen.clear();
    auto refused = testcap::run(h, "POST", target);
    EXPECT_EQ(refused.status, 403);
    EXPECT_FALSE(refused.has("X-Route"));
    EXPECT_FALSE(refused.has("Location"));
    EXPECT_EQ(seen, "ab");
  }
  auto served = testcap::run(h, "GET", "/api/devices");
  EXPECT_EQ(served.get("X-Route"), "devices");
  // The first guard's header is still there after the route has replied, as both write to the same
  // Reply.
  EXPECT_EQ(served.get("X-Marked"), "/api/devices");
}

// The one place that refuses a method: exact names, HEAD a method of its
// own, `any` for what is not named.
TEST(Router, MethodsPerPath) {
  Router router;
  // Methods not named here keep an empty handler, and with no `any` they are refused with 405.
  router.add("/both", {.get = tag("get"), .post = tag("post")});
  router.add("/gone", {.del = tag("del")});
  router.add("/tree/", {.get = tag("tree-get"), .any = tag("tree-any")});
  const Handler h = [&](Reply& r, const Request& q) { router.serve(r, q); };
  const struct {
    const char* method;
    const char* target;
    const char* route;  // "" = refused with 405
  } cases[] = {
      {"GET", "/both", "get"},        {"POST", "/both", "post"},
      {"HEAD", "/both", ""},          {"get", "/both", ""},
      {"DELETE", "/both", ""},        {"PUT", "/both", ""},
      {"DELETE", "/gone", "del"},     {"GET", "/gone", ""},
      {"GET", "/tree/x", "tree-get"}, {"HEAD", "/tree/x", "tree-any"},
      {"PUT", "/tree/", "tree-any"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto c = testcap::run(h, tc.method, tc.target);
    EXPECT_EQ(c.get("X-Route"), tc.route);
    // Rows that name a route end here; the checks below are for refusals only.
    if (*tc.route != '\0') continue;
    EXPECT_EQ(c.status, 405);
    EXPECT_EQ(c.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(c.has("Allow"));
    // A reply to HEAD carries no body, so the text is compared for the other methods only. The
    // std::string makes this a comparison of characters, not of pointers.
    if (tc.method != std::string("HEAD")) {
      EXPECT_EQ(c.body, "Method Not Allowed\n");
    }
  }
}

}  // namespace

// What browsers and proxies may keep: with a password, nothing of what lies
// behind it is stored, and recorded files are revalidated and never shared;
// without one, the replies are as they always were.
#include <gtest/gtest.h>

#include <string>

#include "harness/harness.hpp"

using namespace harness;

namespace {

void writeProject(const Project& p) {
  p.write("webui/static/index.html", "<!doctype html><title>panel</title>\n");
  p.write("data/s1/trace.csv", "t,v\n0,1\n");
  p.write("vantrel", "#!/bin/sh\necho measured\n", 0755);
}

std::string sessionCookie() {
  const Response r = post("/api/login", R"({"password":"pw"})");
  EXPECT_EQ(r.status, 200) << r.raw;
  const std::string c = r.header("Set-Cookie");
  return "Cookie: " + c.substr(0, c.find(';')) + "\r\n";
}

struct Case {
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string cacheControl;  // "" for none
};

void expectCaching(const Case& c, std::string_view extra) {
  const Response r = request(c.method, c.target, c.body, extra);
  EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << "\n" << r.raw;
  EXPECT_EQ(r.header("Cache-Control"), c.cacheControl) << c.method << " " << c.target;
  EXPECT_LE(r.count("Cache-Control"), 1) << c.target;
}

TEST(Caching, WithAPasswordNothingBehindItIsStored) {
  Project p;
  writeProject(p);
  p.write(".env", "AUTH_PASSWORD=pw\n");
  Server s(p);
  const std::string cookie = sessionCookie();
  // A finished job, for its log.
  const Response run = request("POST", "/api/run", R"({"cmd":["./vantrel"]})", cookie);
  ASSERT_EQ(run.status, 200) << run.raw;
  const std::string job = run.header("X-Job-Id");
  ASSERT_FALSE(job.empty());

  const std::string csvTime = get("/data/s1/trace.csv", cookie).header("Last-Modified");
  ASSERT_FALSE(csvTime.empty());
  const Case cases[] = {
      {"GET", "/api/config", "", 200, "no-store"},
      {"GET", "/api/devices", "", 200, "no-store"},
      {"GET", "/api/data", "", 200, "no-store"},
      {"GET", "/api/jobs", "", 200, "no-store"},
      {"GET", "/api/jobs/" + job + "/log", "", 200, "no-store"},
      {"GET", "/api/version", "", 200, "no-store"},
      {"POST", "/api/config", "{}", 200, "no-store"},
      {"GET", "/data/s1/trace.csv", "", 200, "private, no-cache"},
      {"HEAD", "/data/s1/trace.csv", "", 200, "private, no-cache"},
      {"GET", "/data/s1/", "", 200, "private, no-cache"},
      // The event streams and the front end keep their own headers.
      {"POST", "/api/run", R"({"cmd":["./vantrel"]})", 200, "no-cache"},
      {"GET", "/", "", 200, "no-cache, no-store, must-revalidate"},
      // The file trees' errors drop it; other errors keep what was set.
      {"GET", "/data/s1/missing.csv", "", 404, ""},
      {"GET", "/api/nosuch", "", 404, ""},
      {"POST", "/api/config", "{", 400, "no-store"},
      {"PUT", "/api/config", "", 405, "no-store"},
      // Nor do the gate's refusals and what lies before the gate.
      {"GET", "/api/config", "", 401, ""},
      {"GET", "/login", "", 200, ""},
  };
  for (const Case& c : cases) {
    const bool withCookie = !(c.status == 401 || c.target == "/login");
    expectCaching(c, withCookie ? cookie : "");
  }
  // A revalidation keeps the file's caching too.
  const Response again = get("/data/s1/trace.csv", cookie + "If-Modified-Since: " + csvTime + "\r\n");
  EXPECT_EQ(again.status, 304) << again.raw;
  EXPECT_EQ(again.header("Cache-Control"), "private, no-cache");
}

TEST(Caching, WithoutAPasswordRepliesAreUnchanged) {
  Project p;
  writeProject(p);
  Server s(p);
  const Case cases[] = {
      {"GET", "/api/config", "", 200, ""},
      {"GET", "/api/jobs", "", 200, ""},
      {"GET", "/data/s1/trace.csv", "", 200, ""},
      {"POST", "/api/run", R"({"cmd":["./vantrel"]})", 200, "no-cache"},
      {"GET", "/", "", 200, "no-cache, no-store, must-revalidate"},
  };
  for (const Case& c : cases) expectCaching(c, "");
}

}  // namespace

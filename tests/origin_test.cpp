// Pages of other sites against the panel: writes that carry another origin,
// names that some other site's DNS points at us (rebinding), and the headers
// that keep served bytes inert and the pages unframed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "harness/harness.hpp"

using namespace harness;

namespace {

constexpr std::string_view kDevices = R"([{"host":"b1","user":"root"}])";

// A project whose ./vantrel leaves a mark when it runs.
void writeProject(const Project& p) {
  p.write("webui/static/index.html", "<!doctype html><title>panel</title>\n");
  p.write("data/s1/page.html", "<script>alert(1)</script>\n");
  p.write("data/s1/trace.csv", "t,v\n0,1\n");
  p.write("devices.json", kDevices);
  p.write("vantrel", "#!/bin/sh\ntouch ran.mark\n", 0755);
  p.stub("ssh", "#!/bin/sh\necho __RP_VANTREL_STANDBY__\n");
}

// One request with exactly this Host and these further headers.
Response withHost(std::string_view method, std::string_view target, std::string_view host,
                  std::string_view extra = "", std::string_view body = "") {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
                    std::string(body);
  return raw(req, method == "HEAD");
}

void expectCrossOriginRefusal(const Response& r, std::string_view target) {
  EXPECT_EQ(r.status, 403) << target << "\n" << r.raw;
  if (target.starts_with("/api/")) {
    EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
    EXPECT_TRUE(r.body.starts_with("{\"error\":\"Cross-origin request refused")) << target << "\n" << r.body;
  } else {
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_TRUE(r.body.starts_with("Cross-origin request refused")) << target << "\n" << r.body;
  }
}

// Every route that writes, the login routes and the trees included.
const std::vector<std::string> kWriteTargets = {
    "/api/run",        "/api/devices",        "/api/devices/reboot", "/api/kill",
    "/api/deploy?host=b1", "/api/config",     "/api/data/delete_all", "/api/tx/upload",
    "/api/devices/check",  "/api/login",      "/login",              "/",
    "/data/s1/trace.csv"};

TEST(CrossOrigin, WritesFromOtherSitesAreRefusedEverywhere) {
  Project p;
  writeProject(p);
  Server s(p);
  const std::string run = R"({"cmd":["./vantrel"]})";
  // The attack of the report: a simple text/plain POST from a page elsewhere.
  for (const std::string& t : kWriteTargets) {
    expectCrossOriginRefusal(post(t, run, "text/plain", "Origin: http://evil.example\r\n"), t);
    expectCrossOriginRefusal(post(t, run, "text/plain", "Sec-Fetch-Site: cross-site\r\n"), t);
    // The same name on another port is another origin.
    expectCrossOriginRefusal(post(t, run, "text/plain", "Origin: http://localhost:8080\r\n"), t);
    expectCrossOriginRefusal(request("DELETE", t, "", "Sec-Fetch-Site: same-site\r\n"), t);
  }
  expectCrossOriginRefusal(post("/api/devices", "[]", "text/plain", "Origin: http://evil.example\r\n"),
                           "/api/devices");
  EXPECT_FALSE(p.exists("ran.mark"));
  EXPECT_NE(p.read("devices.json").find("\"b1\""), std::string::npos);

  // The panel's own pages, and clients that name no origin, are served.
  Response r = post("/api/devices", "[]", "application/json", "Origin: http://localhost:3334\r\n");
  EXPECT_EQ(r.status, 200) << r.raw;
  r = post("/api/config", "{}", "application/json", "Sec-Fetch-Site: same-origin\r\nOrigin: http://x.example\r\n");
  EXPECT_EQ(r.status, 200) << r.raw;
  r = post("/api/run", run, "text/plain");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(waitFor([&] { return p.exists("ran.mark"); }));
  // Reading is never refused for its origin.
  r = get("/api/devices", "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(r.status, 200) << r.raw;
}

TEST(CrossOrigin, RefusedBeforeTheGate) {
  Project p;
  writeProject(p);
  p.write(".env", "AUTH_PASSWORD=pw\n");
  Server s(p);
  // Without a session, a cross-origin write learns nothing from the gate.
  expectCrossOriginRefusal(post("/api/devices", "[]", "text/plain", "Origin: http://evil.example\r\n"),
                           "/api/devices");
  // A login posted from another site is refused even with the right password.
  const Response r =
      post("/api/login", R"({"password":"pw"})", "text/plain", "Origin: http://evil.example\r\n");
  expectCrossOriginRefusal(r, "/api/login");
  EXPECT_FALSE(r.has("Set-Cookie"));
  // Same origin: the gate answers as always.
  EXPECT_EQ(post("/api/devices", "[]", "application/json", "Origin: http://localhost:3334\r\n").status, 401);
}

TEST(HostNames, OpenPanelRefusesForeignNames) {
  Project p;
  writeProject(p);
  p.write(".env", "ALLOWED_HOSTS = panel.example, Other.Example.\n");
  Server s(p);
  // Rebinding: a name of another site, resolved to this machine.
  Response r = withHost("GET", "/api/config", "attacker.example:3334");
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_NE(r.body.find("attacker.example"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("ALLOWED_HOSTS"), std::string::npos) << r.body;
  r = withHost("GET", "/", "attacker.example:3334");
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(r.body.find("ALLOWED_HOSTS"), std::string::npos) << r.body;
  for (const char* target : {"/login", "/data/s1/trace.csv", "/data"}) {
    EXPECT_EQ(withHost("GET", target, "attacker.example").status, 403) << target;
  }

  char name[HOST_NAME_MAX + 1] = "";
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  const std::string shortName = std::string(name).substr(0, std::string(name).find('.'));
  for (const std::string& host : {std::string("127.0.0.1:3334"), std::string("10.1.2.3"), std::string("[::1]:3334"),
                                 std::string("localhost:3334"), std::string("panel.example:3334"),
                                 std::string("other.example"), std::string(name), shortName + ".local:3334"}) {
    r = withHost("GET", "/api/config", host);
    EXPECT_EQ(r.status, 200) << host << "\n" << r.raw;
  }
}

TEST(HostNames, WithAPasswordWritesAndLoginsAreChecked) {
  Project p;
  writeProject(p);
  p.write(".env", "AUTH_PASSWORD=pw\nALLOWED_HOSTS=panel.example\n");
  Server s(p);
  // Reading needs the cookie, which belongs to the real name.
  EXPECT_EQ(withHost("GET", "/api/config", "attacker.example").status, 401);
  EXPECT_EQ(withHost("GET", "/", "attacker.example").status, 302);
  EXPECT_EQ(withHost("GET", "/login", "attacker.example").status, 200);

  // A page under a rebound name, in the operator's own browser, guesses: it
  // is refused, and none of its guesses counts against the operator.
  const std::string wrong = R"({"password":"guess"})";
  for (int i = 0; i < 12; ++i) {
    const Response r = withHost("POST", "/api/login", "attacker.example:3334",
                                "Content-Type: application/json\r\n", wrong);
    ASSERT_EQ(r.status, 403) << i << "\n" << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_NE(r.body.find("ALLOWED_HOSTS"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("AUTH_PASSWORD"), std::string::npos) << r.body;
  }
  Response r = withHost("POST", "/api/login", "attacker.example", "", R"({"password":"pw"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(r.has("Set-Cookie"));
  EXPECT_EQ(s.err().find("Failed login"), std::string::npos) << s.err();
  for (const char* target : {"/api/run", "/api/devices", "/api/logout"}) {
    EXPECT_EQ(withHost("POST", target, "attacker.example", "", "{}").status, 403) << target;
  }
  EXPECT_FALSE(p.exists("ran.mark"));

  // The panel's own names and the allowed ones log in as always.
  for (const char* host : {"127.0.0.1:3334", "localhost", "panel.example:3334"}) {
    r = withHost("POST", "/api/login", host, "", R"({"password":"pw"})");
    EXPECT_EQ(r.status, 200) << host << "\n" << r.raw;
  }
}

TEST(ServedBytes, RepliesCarryNosniffAndTheirPolicy) {
  Project p;
  writeProject(p);
  Server s(p);
  struct Case {
    std::string method;
    std::string target;
    std::string csp;  // expected Content-Security-Policy, "" for none
  } cases[] = {
      {"GET", "/data/s1/page.html", "sandbox"},
      {"GET", "/data/s1/", "sandbox"},
      {"GET", "/data/s1/missing", "sandbox"},
      {"HEAD", "/data/s1/trace.csv", "sandbox"},
      {"GET", "/", "frame-ancestors 'none'"},
      {"GET", "/index.html", "frame-ancestors 'none'"},
      {"GET", "/login", "frame-ancestors 'none'"},
      {"GET", "/nothing-here", "frame-ancestors 'none'"},
      {"GET", "/api/devices", ""},
      {"POST", "/api/run", ""},
      {"GET", "/api/login", ""},
  };
  for (const Case& c : cases) {
    const Response r = request(c.method, c.target, c.method == "POST" ? R"({"cmd":["./vantrel"]})" : "");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target << "\n" << r.raw;
    EXPECT_EQ(r.header("Content-Security-Policy"), c.csp) << c.target;
    EXPECT_EQ(r.count("Content-Security-Policy"), c.csp.empty() ? 0 : 1) << c.target;
  }
  // What the connection layer answers by itself carries it too.
  const Response bad = raw("GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("X-Content-Type-Options"), "nosniff") << bad.raw;
  // The pages of the front end cannot be framed.
  EXPECT_EQ(get("/").header("X-Frame-Options"), "DENY");
}

}  // namespace

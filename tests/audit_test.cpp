// The audit trail as an operator meets it: audit.log in the project root,
// GET /api/audit, entries for what succeeded, failed and was refused, kept
// across restarts and rotations. Also the monitor's parallel probing and
// GET /api/monitor. ssh is a stub on the server's PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness/harness.hpp"

using namespace harness;

namespace {

using AuditTrail = ServerTest;
using MonitorParallel = ServerTest;

std::string cookie(const std::string& token) { return harness::cookieHeader(token); }
using harness::login;

// The entries of one /api/audit reply, as they came, and its "next".
std::vector<std::string> pageEntries(const std::string& body, std::string& next) {
  std::vector<std::string> out;
  const std::string head = "{\"entries\":[";
  // Searched from the back, because the frame's own "next" comes after the entries, whatever text
  // they hold.
  const std::size_t end = body.rfind("],\"next\":");
  if (!body.starts_with(head) || end == std::string::npos || !body.ends_with("}\n")) {
    ADD_FAILURE() << body.substr(0, 300);
    return out;
  }
  // The marker is 9 characters long and the body closes with a brace and a newline, hence 9 + 2 =
  // 11 off the remaining length.
  next = body.substr(end + 9, body.size() - end - 11);
  // Entries hold no nested objects: each ends where the next one starts.
  const std::string between = "},{\"id\":";
  std::size_t start = head.size();
  while (start < end) {
    std::size_t stop = body.find(between, start);
    // The last entry has no follower, so its closing brace is the character just before the "]" at
    // end.
    if (stop == std::string::npos || stop > end) stop = end - 1;
    out.push_back(body.substr(start, stop + 1 - start));
    // Steps over "}," to the next opening brace. After the last entry this gives end + 1, which
    // ends the loop; an empty page has start equal to end and never enters it.
    start = stop + 2;
  }
  return out;
}

// Every entry kept, oldest first, by paging back with before=next.
std::vector<std::string> wholeTrail(const std::string& extra = "", std::size_t* pages = nullptr) {
  std::vector<std::string> newestFirst;
  std::string target = "/api/audit?limit=1000";
  for (std::size_t n = 1;; ++n) {
    const Response r = get(target, extra);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    std::string next;
    for (std::string& e : pageEntries(r.body, next)) newestFirst.push_back(std::move(e));
    // "null" marks the oldest page and an empty next a reply that could not be split. The count
    // stops a server whose next never runs out: the loop gives up after 101 pages.
    if (next == "null" || next.empty() || n > 100) {
      if (pages) *pages = n;
      break;
    }
    target = "/api/audit?limit=1000&before=" + next;
  }
  return {newestFirst.rbegin(), newestFirst.rend()};
}

std::string field(const std::string& entry, const std::string& key) {
  const std::regex re("\"" + key + "\":(\"[^\"]*\"|[^,}]*)");
  std::smatch m;
  return std::regex_search(entry, m, re) ? m[1].str() : "<none>";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

constexpr const char* kBoundary = "----auditForm";

// Each request that should leave an entry has its row in wants, in the same order. A request added
// here needs a row there, and the fixed indexes and the line count below move with it.
TEST_F(AuditTrail, ActionsAreKeptAcrossARestartWithTheirDetailsAndNeverATokenItself) {
  p.write(".env", "AUTH_PASSWORD=secret\n");
  p.stub("ssh", "#!/bin/sh\nexit 0\n");
  p.mkdir("data/s1");
  startServer();
  EXPECT_EQ(post("/api/login", R"({"password":"guess"})").status, 401);
  const std::string first = login("secret");
  const std::string c1 = cookie(first);
  EXPECT_EQ(post("/api/devices/reboot", R"({"host":"rp1","user":"root"})", "application/json", c1).status,
            200);
  EXPECT_EQ(post("/api/config", R"([{"b":1}])", "application/json", c1).status, 200);
  EXPECT_EQ(post("/api/config", "not json", "application/json", c1).status, 400);
  EXPECT_EQ(post("/api/devices", R"([{"host":"a"},{"host":"b"}])", "application/json", c1).status, 200);
  EXPECT_EQ(request("DELETE", "/api/sessions/s1", "", c1).status, 200);
  const std::string form =
      std::string("--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"w.csv\"\r\n\r\n1,2,3\r\n--" + kBoundary +
      "--\r\n";
  EXPECT_EQ(
      post("/api/tx/upload", form, std::string("multipart/form-data; boundary=") + kBoundary, c1).status,
      200);
  // Killed, not stopped: what was written before is all there is.
  startServer();
  const std::string second = login("secret");
  EXPECT_EQ(post("/api/kill", R"({"host":"rp2","user":"pi"})", "application/json", cookie(second)).status,
            200);
  EXPECT_EQ(post("/api/logout", "", "application/json", cookie(second)).status, 200);
  const std::string third = login("secret");

  // Reading the trail leaves no entry itself: the count below has no room for this request.
  const std::vector<std::string> trail = wholeTrail(cookie(third));
  struct Want {
    const char* action;
    const char* outcome;
    std::vector<std::pair<std::string, std::string>> details;
  };
  // The details are regular expressions matched against the whole raw value, quotes included. A
  // session appears as 12 hex digits and a digest as 64.
  const std::string tag = R"("[0-9a-f]{12}")";
  const std::string sha = R"("[0-9a-f]{64}")";
  // The first config-save reports 22 bytes, not the 9 that were posted: 22 is the length of that
  // array indented by two spaces a level, without a final newline. Its old digest is null because
  // the project had no configuration yet. The upload's 5 bytes are "1,2,3" alone, without the form
  // around it.
  const Want wants[] = {
      {"login-failed", "failed", {{"who", R"("anonymous")"}}},
      {"login", "ok", {{"who", R"("anonymous")"}, {"session", tag}}},
      {"reboot", "ok", {{"host", R"("rp1")"}, {"user", R"("root")"}}},
      {"config-save", "ok", {{"bytes", "22"}, {"old_sha256", "null"}, {"new_sha256", sha}}},
      {"config-save", "failed", {{"status", "400"}}},
      {"devices-save", "ok", {{"boards", "2"}}},
      {"session-delete", "ok", {{"session", R"("s1")"}}},
      {"upload", "ok", {{"name", R"("w.csv")"}, {"bytes", "5"}}},
      {"login", "ok", {{"session", tag}}},
      {"kill", "ok", {{"host", R"("rp2")"}, {"user", R"("pi")"}}},
      {"logout", "ok", {}},
      {"login", "ok", {{"session", tag}}},
  };
  ASSERT_EQ(trail.size(), std::size(wants)) << ::testing::PrintToString(trail);
  const std::regex time(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")");
  std::string session;
  for (std::size_t i = 0; i < trail.size(); ++i) {
    const std::string& e = trail[i];
    // Ids go on across the restart.
    EXPECT_TRUE(e.starts_with("{\"id\":" + std::to_string(i + 1) + ",\"time\":")) << e;
    EXPECT_TRUE(std::regex_match(field(e, "time"), time)) << e;
    EXPECT_EQ(field(e, "action"), quoted(wants[i].action)) << e;
    EXPECT_EQ(field(e, "outcome"), quoted(wants[i].outcome)) << e;
    EXPECT_EQ(field(e, "address"), R"("127.0.0.1")") << e;
    for (const auto& [key, value] : wants[i].details) {
      EXPECT_TRUE(std::regex_match(field(e, key), std::regex(value))) << key << " in " << e;
    }
    // After a login, its requests carry the session it made.
    if (i >= 2 && std::string(wants[i].action) != "login") {
      EXPECT_EQ(field(e, "who"), session) << e;
    }
    if (std::string(wants[i].action) == "login") session = field(e, "session");
  }
  EXPECT_NE(field(trail[1], "session"), field(trail[8], "session"));
  const std::string files = p.read("audit.log");
  EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), 12);
  // Neither the token nor its first 12 characters may be in the file, so the 12-digit tag cannot
  // simply be the token cut short.
  for (const std::string& token : {first, second, third}) {
    EXPECT_EQ(files.find(token), std::string::npos);
    EXPECT_EQ(files.find(token.substr(0, 12)), std::string::npos);
  }
  EXPECT_EQ(modeOf(p.path("audit.log")), 0600u);
}

TEST_F(AuditTrail, GuardRefusalsAreRecordedUnderTheActionTheRequestNamed) {
  startServer();
  const std::string json = "Content-Type: application/json\r\n";
  // The requests are written out in full, so that the test itself sets Host, Origin and
  // Sec-Fetch-Site.
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* action;  // nullptr: nothing recorded
    const char* reason;
  };
  const std::string body = R"({"host":"rp1","user":"root"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const Case cases[] = {
      {"cross-site reboot",
       "POST /api/devices/reboot HTTP/1.1\r\nHost: localhost:3334\r\nOrigin: http://evil.example\r\n" + json +
           length + "\r\n" + body,
       403, "reboot", "cross-origin"},
      {"foreign host name, kill",
       "POST /api/kill HTTP/1.1\r\nHost: evil.example\r\n" + json + length + "\r\n" + body, 403, "kill",
       "host"},
      {"foreign host name, a page", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, nullptr, nullptr},
      {"cross-site check changes nothing",
       "POST /api/devices/check HTTP/1.1\r\nHost: localhost:3334\r\nSec-Fetch-Site: cross-site\r\n" + json +
           length + "\r\n" + body,
       403, nullptr, nullptr},
      {"cross-site session delete",
       "DELETE /api/sessions/s1 HTTP/1.1\r\nHost: localhost:3334\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403,
       "session-delete", "cross-origin"},
  };
  // Counts the entries expected so far. A refusal that should go unrecorded must leave the trail
  // at this length, and the others must add exactly one.
  std::size_t recorded = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(raw(c.request).status, c.status) << c.what;
    const std::vector<std::string> trail = wholeTrail();
    if (c.action == nullptr) {
      EXPECT_EQ(trail.size(), recorded) << c.what;
      continue;
    }
    ASSERT_EQ(trail.size(), ++recorded) << c.what;
    EXPECT_EQ(field(trail.back(), "action"), quoted(c.action)) << c.what;
    EXPECT_EQ(field(trail.back(), "outcome"), R"("refused")") << c.what;
    EXPECT_EQ(field(trail.back(), "reason"), quoted(c.reason)) << c.what;
    // This test sets no password, and such requests are recorded as "open" instead of under a
    // session.
    EXPECT_EQ(field(trail.back(), "who"), R"("open")") << c.what;
  }
  // The login throttle: ten failures, then refusals.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post("/api/login", R"({"password":"x"})").status, 401);
  EXPECT_EQ(post("/api/login", R"({"password":"x"})").status, 429);
  const std::vector<std::string> trail = wholeTrail();
  // Three of the cases above left an entry, so the ten failures are entries 3 to 12 and the
  // refusal is entry 13, 14 in all.
  ASSERT_EQ(trail.size(), recorded + 11);
  EXPECT_EQ(field(trail[recorded + 9], "action"), R"("login-failed")");
  EXPECT_EQ(field(trail.back(), "action"), R"("login")");
  EXPECT_EQ(field(trail.back(), "outcome"), R"("refused")");
  EXPECT_EQ(field(trail.back(), "reason"), R"("throttled")");
}

// A trail one entry short of its size limit, plus one rotated file: the next
// entry rotates, its id follows the last one kept, and paging goes back
// through all three files to the first entry.
TEST_F(AuditTrail, RotationKeepsIdsGoingAndPagingReachesTheOldestFile) {
  // Both ends are included, so lines(1, 1000) makes 1000 entries. Each starts with its id, as
  // pageEntries needs to find where one stops and the next begins.
  const auto lines = [](int from, int to) {
    std::string out;
    for (int id = from; id <= to; ++id) {
      out += "{\"id\":" + std::to_string(id) +
             ",\"time\":\"2026-12-17T00:00:00.000Z\",\"action\":\"config-save\",\"outcome\":\"ok\","
             "\"address\":\"127.0.0.1\",\"who\":\"open\",\"bytes\":2}\n";
    }
    return out;
  };
  p.write("audit.log.1", lines(1, 1000));
  const std::string live = lines(1001, 40000);  // about 4.3 MB, past the 4 MiB limit
  p.write("audit.log", live);
  startServer();
  // This one save sets off the rotation: both older files must move up a number unchanged, and the
  // new entry opens a fresh audit.log.
  EXPECT_EQ(post("/api/devices", "[]").status, 200);
  EXPECT_EQ(p.read("audit.log.2"), lines(1, 1000));
  EXPECT_EQ(p.read("audit.log.1"), live);
  EXPECT_TRUE(p.read("audit.log").starts_with("{\"id\":40001,")) << p.read("audit.log");

  std::size_t pages = 0;
  const std::vector<std::string> trail = wholeTrail("", &pages);
  ASSERT_EQ(trail.size(), 40001u);
  // 40001 entries at 1000 a page make 40 full pages and a last one holding only id 1.
  EXPECT_EQ(pages, 41u);
  // A sample is enough here. As 997 is not a divisor of the page size, the checked entries fall at
  // a different place in each page.
  for (std::size_t i = 0; i < trail.size(); i += 997) {
    EXPECT_TRUE(trail[i].starts_with("{\"id\":" + std::to_string(i + 1) + ",")) << trail[i];
  }

  struct Query {
    const char* target;
    int status;
    std::size_t entries;
    const char* next;
  };
  // The next value is the lowest id on the page: the default 100 entries run from 40001 down to
  // 39902. A limit of 5000 is cut to 1000, so that page ends at 39002. Once id 1 is reached, or
  // nothing lies before the given id, next is the JSON null. A nullptr here instead marks a
  // rejected query, whose body is not split.
  const Query queries[] = {
      {"/api/audit", 200, 100, "39902"},
      {"/api/audit?limit=5000", 200, 1000, "39002"},
      {"/api/audit?limit=2&before=3", 200, 2, "null"},
      {"/api/audit?before=1", 200, 0, "null"},
      {"/api/audit?limit=0", 400, 0, nullptr},
      {"/api/audit?limit=ten", 400, 0, nullptr},
      {"/api/audit?before=-1", 400, 0, nullptr},
  };
  for (const Query& q : queries) {
    const Response r = get(q.target);
    EXPECT_EQ(r.status, q.status) << q.target << r.body.substr(0, 200);
    if (q.next == nullptr) continue;
    std::string next;
    EXPECT_EQ(pageEntries(r.body, next).size(), q.entries) << q.target;
    EXPECT_EQ(next, q.next) << q.target;
  }
}

TEST_F(MonitorParallel, FourBoardsAtOnceAndTheMonitorEndpointReportsTheCycle) {
  p.write(".env", "MONITOR_PARALLEL=4\n");
  p.stub("ssh", "#!/bin/sh\nsleep 1\necho __RP_VANTREL_STANDBY__; echo __RP_TX_IDLE__\n");
  std::string list = "[";
  for (int i = 0; i < 8; ++i)
    list += std::string(i ? "," : "") + R"({"host":"rp)" + std::to_string(i) + R"(","user":"root"})";
  p.write("devices.json", list + "]");
  startServer();
  // The opening brace is part of the search, so only a finished cycle's object ends the wait.
  ASSERT_TRUE(waitFor([&] { return get("/api/monitor").body.find("\"last_cycle\":{") != std::string::npos; },
                      std::chrono::seconds(20)));
  const Response r = get("/api/monitor");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  std::smatch m;
  // The pattern covers the whole body. It expects no cycle to be running, which holds because the
  // next one is a 30-second period away.
  ASSERT_TRUE(std::regex_search(
      r.body, m,
      std::regex(
          R"(^\{"last_cycle":\{"boards":8,"seconds":([0-9.]+),"started":"[^"]+"\},"parallel":4,"period_seconds":30,"running_since":null\}\n$)")))
      << r.body;
  const double seconds = std::stod(m[1]);
  // Two rounds of four one-second probes, not eight in turn.
  EXPECT_GE(seconds, 2.0);
  // Eight probes in turn would take at least 8 seconds, so 6 rules that out and still leaves a
  // slow machine room over the ideal 2.
  EXPECT_LT(seconds, 6.0);
  const std::string written = p.read("devices.json");
  // The list was written above on a single line, so a newline shows that the server has saved the
  // file again.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n') > 0, true);
  std::size_t standby = 0;
  for (std::size_t at = 0; (at = written.find("\"status\": \"standby\"", at)) != std::string::npos; ++at)
    ++standby;
  EXPECT_EQ(standby, 8u) << written;
}

// 0 and 65 lie just outside the accepted range, and the other two are not a number and a negative
// one. Each round starts a server on the new .env, and the warning must be there as soon as
// startServer returns, since nothing waits for it.
TEST_F(MonitorParallel, AnUnusableValueIsLoggedAndOneBoardAtATimeIsProbed) {
  for (const char* value : {"0", "many", "65", "-2"}) {
    p.write(".env", std::string("MONITOR_PARALLEL=") + value + "\n");
    Server& s = startServer();
    EXPECT_NE(
        s.err().find(
            "Warning: MONITOR_PARALLEL must be a whole number from 1 to 64; probing one board at a time"),
        std::string::npos)
        << value << s.err();
    EXPECT_NE(get("/api/monitor").body.find("\"parallel\":1,"), std::string::npos) << value;
  }
}

}  // namespace

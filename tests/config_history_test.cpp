// Earlier versions of the configuration as a client meets them: every save
// keeps the one it replaces, the list says who saved each and from where, a
// version can be read and restored, and each job names the configuration it
// started with.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "harness/harness.hpp"

using namespace harness;

namespace {

using ConfigHistory = ServerTest;

constexpr const char* kConfig = "vantrel_tui_config.json";

// The harness:: prefix is needed: inside this namespace the plain name finds only this function,
// which takes no argument. The password must match the AUTH_PASSWORD a test writes to .env before
// it starts the server.
std::string login() { return harness::cookieHeader(harness::login("secret")); }

// A body that is not JSON fails the test but doesn't stop it. The caller gets a default value
// back, so it has to check the shape before it reads members.
json::Value parse(const std::string& body) {
  auto v = json::parseDocument(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::Value();
}

// Turns a member into text for comparison, with markers that keep a missing key apart from a null
// one. Values other than strings come back as JSON, so the number 2 and the string "2" look the
// same here.
std::string text(const json::Value& o, const char* key) {
  if (!o.isObject()) return "<not an object>";
  auto it = o.asObject().find(key);
  if (it == o.asObject().end()) return "<missing>";
  return it->second.isString() ? it->second.asString()
         : it->second.isNull() ? "<null>"
                               : json::write(it->second);
}

struct History {
  json::Value current;
  std::vector<json::Value> versions;  // newest first
};

History history(const std::string& cookie) {
  const Response r = get("/api/config/history", cookie);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const json::Value v = parse(r.body);
  History h;
  if (!v.isObject()) return h;
  h.current = v.asObject().at("current");
  // The server's order is kept as it came, so the indexes used in the tests also check that the
  // newest version is first.
  for (const json::Value& e : v.asObject().at("versions").asArray()) h.versions.push_back(e);
  return h;
}

TEST_F(ConfigHistory, SavesKeepWhatTheyReplaceAndARestoreIsASave) {
  p.write(".env", "AUTH_PASSWORD=secret\n");
  const std::string byHand = "[{\"rate\": 50, \"name\": \"acq\"}]";
  p.write(kConfig, byHand);
  startServer();
  const std::string me = login();
  // The expected "who" is the first 12 hex digits of the SHA-256 of the session token, which is
  // the 64 characters after the '=' in the cookie.
  const std::string tag = [&] {
    const std::string token = me.substr(me.find('=') + 1, 64);
    return sha256Hex(token).substr(0, 12);
  }();

  History h = history(me);
  EXPECT_TRUE(h.versions.empty());
  EXPECT_EQ(text(h.current, "sha256"), sha256Hex(byHand));
  EXPECT_EQ(text(h.current, "who"), "<null>") << "nobody saved the hand-written file through the panel";

  // The save's reply is what it always was: 200, no body, no type.
  const std::string v1 = R"([{"rate": 60, "name": "acq"}])";
  Response saved = post("/api/config", v1, "application/json", me);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "");
  EXPECT_FALSE(saved.has("Content-Type"));
  // Read before the next save replaces it. The save rewrites the layout, so the version's hash and
  // size have to be compared with these bytes and not with v1.
  const std::string stored1 = p.read(kConfig);
  ASSERT_EQ(post("/api/config", R"([{"rate": 70, "name": "acq"}])", "application/json", me).status, 200);
  // Saving the same document again replaces nothing.
  ASSERT_EQ(post("/api/config", R"([{"name": "acq", "rate": 70}])", "application/json", me).status, 200);

  h = history(me);
  // Three saves leave two versions: the first replaced the hand-written file (id 1), the second
  // replaced rate 60 (id 2), and the third differed only in member order, which sorting removes.
  ASSERT_EQ(h.versions.size(), 2u);
  EXPECT_EQ(text(h.versions[0], "id"), "2");
  EXPECT_EQ(text(h.versions[0], "sha256"), sha256Hex(stored1));
  EXPECT_EQ(text(h.versions[0], "who"), tag);
  EXPECT_EQ(text(h.versions[0], "address"), "127.0.0.1");
  EXPECT_EQ(json::write(h.versions[0].asObject().at("bytes")), std::to_string(stored1.size()));
  EXPECT_EQ(text(h.versions[1], "sha256"), sha256Hex(byHand));
  // A version carries whoever stored its content, not whoever replaced it: this session's save
  // pushed the hand-written file out, yet nobody is named for it.
  EXPECT_EQ(text(h.versions[1], "who"), "<null>");
  EXPECT_EQ(text(h.current, "sha256"), sha256Hex(p.read(kConfig)));
  EXPECT_EQ(text(h.current, "who"), tag);

  // A version's bytes are as they were, the hand-written layout included.
  Response version = get("/api/config/history/1", me);
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.header("Content-Type"), "application/json");
  EXPECT_EQ(version.body, byHand);

  // A restore stores it the way a save would, keeps what it replaced, and
  // leaves its own entry in the trail.
  saved = post("/api/config/history/1/restore", "", "application/json", me);
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "");
  // The values of version 1 return, but sorted and indented, so the file's hash is not that of
  // version 1.
  EXPECT_EQ(p.read(kConfig), "[\n  {\n    \"name\": \"acq\",\n    \"rate\": 50\n  }\n]");
  h = history(me);
  // The third version is the rate 70 document that the restore replaced.
  ASSERT_EQ(h.versions.size(), 3u);
  EXPECT_EQ(text(h.current, "who"), tag);
  const Response trail = get("/api/audit?limit=1", me);
  EXPECT_NE(trail.body.find(R"("action":"config-restore","outcome":"ok")"), std::string::npos) << trail.body;
  EXPECT_NE(trail.body.find(R"("version":"1")"), std::string::npos) << trail.body;

  // No id names anything but a kept version.
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // Unknown ids and paths give 404, while a known path asked with the wrong method gives 405.
  const Case cases[] = {
      {"GET", "/api/config/history/99", 404},
      {"GET", "/api/config/history/abc", 404},
      {"GET", "/api/config/history/..%2Fvantrel_tui_config.json", 404},
      {"GET", "/api/config/history/1%2F..%2F..%2Fvantrel_tui_config.json", 404},
      {"GET", "/api/config/history/1/other", 404},
      {"POST", "/api/config/history/99/restore", 404},
      {"GET", "/api/config/history/1/restore", 405},
      {"DELETE", "/api/config/history/1", 405},
      {"POST", "/api/config/history", 405},
  };
  const std::string before = p.read(kConfig);
  for (const Case& c : cases) {
    EXPECT_EQ(request(c.method, c.target, "", me).status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(p.read(kConfig), before);
  EXPECT_EQ(get("/api/config/history").status, 401) << "behind the gate like every API path";
  // Besides the numbers, "current" is accepted as an id and gives the live file's bytes.
  EXPECT_EQ(get("/api/config/history/current", me).body, before);
}

TEST_F(ConfigHistory, AJobRecordsTheConfigurationItStartedWith) {
  p.write("vantrel", "#!/bin/sh\necho hi\n", 0755);
  p.write(kConfig, "[]");
  startServer();
  ASSERT_EQ(post("/api/run", R"({"cmd":["./vantrel"]})").status, 200);
  const json::Value jobs = parse(get("/api/jobs").body);
  ASSERT_TRUE(jobs.isArray() && jobs.asArray().size() == 1u);
  EXPECT_EQ(text(jobs.asArray()[0], "config_sha256"), sha256Hex("[]"));
  EXPECT_NE(get("/api/audit?limit=1").body.find("\"config_sha256\":\"" + sha256Hex("[]") + "\""),
            std::string::npos);

  // Without a file there is nothing to trace to.
  std::remove(p.path(kConfig).c_str());
  ASSERT_EQ(post("/api/run", R"({"cmd":["./vantrel"]})").status, 200);
  // Two jobs exist by now, and the first in the list is the later one, started after the file was
  // removed.
  EXPECT_EQ(text(parse(get("/api/jobs").body).asArray()[0], "config_sha256"), "<null>");
}

TEST_F(ConfigHistory, AHistoryThatCannotBeKeptNeverCostsTheSave) {
  p.write(kConfig, "[{\"a\": 1}]");
  // A plain file under this name keeps the server from using it as the history folder.
  p.write("config-history", "not a folder");
  Server& server = startServer();
  const Response saved = post("/api/config", R"([{"a": 2}])");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(p.read(kConfig), "[\n  {\n    \"a\": 2\n  }\n]");
  EXPECT_TRUE(waitFor([&] { return server.err().find("Configuration history") != std::string::npos; }));
  // The list reports the failure instead of passing for an empty history.
  EXPECT_EQ(get("/api/config/history").status, 500);
}

}  // namespace

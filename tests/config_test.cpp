// The configuration document as a client sees it: reading, saving, and large
// documents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "harness/harness.hpp"

using namespace harness;

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfig = "vantrel_tui_config.json";

TEST(ConfigTest, ReadingGivesStoredBytesOrAnEmptyList) {
  Project project;
  Server server(project);

  Response r = get("/api/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "[]");
  EXPECT_FALSE(project.exists(kConfig)) << "reading must not create the document";

  project.write(kConfig, "");
  EXPECT_EQ(get("/api/config").body, "[]");

  // Whatever else wrote the file is passed through untouched.
  for (const char* stored : {" \n", "not json {", "{\"b\": 1,\n\"a\": 2}\n"}) {
    project.write(kConfig, stored);
    r = get("/api/config");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, stored);
  }

  // A directory in its place is a read failure, not a missing document.
  fs::remove(project.path(kConfig));
  project.mkdir(kConfig);
  r = get("/api/config");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(kConfig), std::string::npos) << r.body;

  for (const char* method : {"HEAD", "PUT", "DELETE"}) expectMethodNotAllowed(method, "/api/config");
}

TEST(ConfigTest, SavingNormalisesListsAndRefusesOtherShapes) {
  Project project;
  Server server(project);
  constexpr const char* kUnchanged = "ORIGINAL";
  struct Case {
    const char* body;
    int status;
    const char* stored;  // kUnchanged when nothing may be written
  };
  const Case cases[] = {
      {"", 400, kUnchanged},
      {"[]", 200, "[]"},
      {" \r\n\t[ ]\n ", 200, "[]"},
      {"{}", 200, "[\n  {}\n]"},
      {R"({"b":1,"a":[]})", 200, "[\n  {\n    \"a\": [],\n    \"b\": 1\n  }\n]"},
      {R"([{"z":{"y":[1.0,1e21,-0.0000001]},"x":"<&>"}])", 200,
       "[\n  {\n    \"x\": \"\\u003c\\u0026\\u003e\",\n    \"z\": {\n      \"y\": [\n        1,\n        "
       "1e+21,\n"
       "        -1e-7\n      ]\n    }\n  }\n]"},
      {R"({"a":1,"a":2})", 200, "[\n  {\n    \"a\": 2\n  }\n]"},
      {"[null]", 200, "[\n  null\n]"},
      // A text cut inside an emoji by the browser: the lone half is U+FFFD.
      {R"([{"name":"cut \ud83d"}])", 200, "[\n  {\n    \"name\": \"cut \xEF\xBF\xBD\"\n  }\n]"},
      {"null", 200, "null"},
      {"[{},1]", 400, kUnchanged},
      {"[[]]", 400, kUnchanged},
      {"\"text\"", 400, kUnchanged},
      {"1", 400, kUnchanged},
      {"[] []", 400, kUnchanged},
      {"[]x", 400, kUnchanged},
      {"{} {}", 400, kUnchanged},
      {"[{\"a\":1e400}]", 400, kUnchanged},
      {"[{\"a\":1}", 400, kUnchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    project.write(kConfig, kUnchanged);
    const Response r = post("/api/config", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(project.read(kConfig), c.stored);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has("Content-Type"));
      EXPECT_EQ(get("/api/config").body, c.stored);
    } else {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.body.empty());
    }
  }

  // The refusal explains why the body is not a list, even though the second
  // reading (as one object) fails for another reason.
  const Response r = post("/api/config", "[{},1]");
  EXPECT_NE(r.body.find("list"), std::string::npos) << r.body;
}

TEST(ConfigTest, SavingCreatesOrReplacesTheFile) {
  Project project;
  Server server(project);
  ASSERT_EQ(post("/api/config", "[]").status, 200);
  EXPECT_EQ(modeOf(project.path(kConfig)), 0644 & ~currentUmask());

  // A replaced document keeps the permissions the operator gave it.
  ASSERT_EQ(::chmod(project.path(kConfig).c_str(), 0600), 0);
  ASSERT_EQ(post("/api/config", "{\"k\":true}").status, 200);
  EXPECT_EQ(project.read(kConfig), "[\n  {\n    \"k\": true\n  }\n]");
  EXPECT_EQ(modeOf(project.path(kConfig)), 0600u);

  // An unwritable location is a 500 that names the file.
  fs::remove(project.path(kConfig));
  project.mkdir(std::string(kConfig) + "/sub");
  const Response r = post("/api/config", "[]");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(kConfig), std::string::npos) << r.body;
}

// A document of several MiB, sent with a length and in chunks: read whole
// whichever way it arrives, its members sorted, written out in full.
TEST(ConfigTest, LargeDocumentsArriveWholeEitherWay) {
  Project project;
  Server server(project);
  std::string body = "[";
  std::string expected = "[";
  for (int i = 0; i < 60000; ++i) {
    const std::string n = std::to_string(i);
    body += (i ? "," : "") + std::string("{\"z\":") + n + R"(,"a":"item )" + n + R"(","m":[1.5,null]})";
    expected += (i ? ",\n" : "\n") + std::string("  {\n    \"a\": \"item ") + n +
                "\",\n    \"m\": [\n      1.5,\n      null\n    ],\n    \"z\": " + n + "\n  }";
  }
  body += "]";
  expected += "\n]";
  ASSERT_GT(body.size(), 2u * 1024 * 1024);

  ASSERT_EQ(post("/api/config", body).status, 200);
  EXPECT_TRUE(project.read(kConfig) == expected) << "stored document differs";

  fs::remove(project.path(kConfig));
  Connection c;
  c.send("POST /api/config HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (std::size_t at = 0; at < body.size(); at += 70001) {
    const std::string_view piece = std::string_view(body).substr(at, 70001);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    c.send(size + std::string(piece) + "\r\n");
  }
  c.send("0\r\n\r\n");
  EXPECT_EQ(c.read().status, 200);
  EXPECT_TRUE(project.read(kConfig) == expected) << "stored document differs";
}

}  // namespace

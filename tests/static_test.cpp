// The front end and data trees as a browser sees them: routing redirects,
// cache headers, listings, content types, validators, ranges and path safety.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>

#include "harness/harness.hpp"

using harness::get;
using harness::head;
using harness::Project;
using harness::request;
using harness::Response;
using harness::Server;

namespace {

const std::string kIndex = "<!doctype html><title>panel</title>front end\n";
// The length 16 is given because the literal holds NUL bytes. A conversion from a plain char
// pointer would stop at the first of them, after 8 bytes. With the 64 bytes of 'p' the file is 80
// bytes long.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, 'p');
// Three lines of 4 bytes, 12 in total. The range test counts on these offsets: bytes 4-6 are "0,1"
// and bytes 9-11 are ",2" with its line feed.
const std::string kCsv = "t,v\n0,1\n1,2\n";

// Formats a time as an HTTP date, which is given in GMT and whole seconds. The day and month names
// follow the C locale, which gives the English names HTTP needs.
std::string httpDate(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Gives each test a fresh project with both trees filled and a server running on it. The server is
// optional so that SetUp can write the files first and start it last.
class StaticTest : public testing::Test {
 protected:
  void SetUp() override {
    project.write("webui/static/index.html", kIndex);
    project.write("webui/static/app.js", "console.log('panel')\n");
    project.write("data/session_1/plot.png", kPng);
    project.write("data/session_1/trace.csv", kCsv);
    project.write("data/a&b <x>/note.txt", "n");
    // A dot file, to show that the listing does not leave such names out.
    project.write("data/.hidden", "h");
    // Lies beside the two trees, not in them. TraversalAttempts looks for this text in replies,
    // and the symlink test reaches it on purpose.
    project.write("outside.txt", "OUTSIDE");
    server.emplace(project);
  }
  // Drops the nanoseconds, since HTTP dates carry none. If stat fails, the expectation is recorded
  // and the zeroed struct yields 0.
  std::time_t mtime(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(stat(project.path(rel).c_str(), &st), 0);
    return st.st_mtim.tv_sec;
  }
  void expectNoCache(const Response& r) {
    EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("Expires"), "0");
  }

  // Declared before the server, so it is destroyed after it and outlives its use there.
  Project project;
  std::optional<Server> server;
};

TEST_F(StaticTest, FrontEndIndexWithNoCacheHeaders) {
  const Response r = get("/");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, kIndex);
  expectNoCache(r);

  const Response js = get("/app.js");
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  expectNoCache(js);

  // The index has one address only: its file name redirects to the folder, here "./" relative to
  // "/".
  const Response idx = get("/index.html");
  EXPECT_EQ(idx.status, 301);
  EXPECT_EQ(idx.header("Location"), "./");
  EXPECT_EQ(idx.body, "");
}

TEST_F(StaticTest, UnknownApiPathIsNotFoundWithoutCacheControl) {
  for (const char* t : {"/api/devices/", "/api/nothing", "/missing.js"}) {
    SCOPED_TRACE(t);
    const Response r = get(t);
    EXPECT_EQ(r.status, 404) << r.raw;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // The 404 keeps two of the three headers that expectNoCache checks; only Cache-Control is
    // gone.
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("Expires"), "0");
    EXPECT_FALSE(r.has("Cache-Control"));
  }
}

TEST_F(StaticTest, RedirectsBeforeAnyRoute) {
  // A missing or surplus final slash inside the data tree gives a relative location: "session_1/"
  // resolved against "/data/session_1" is "/data/session_1/". Doubled slashes and dot segments
  // give the cleaned absolute path. The query string is kept in both forms.
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/data", "/data/"},
      {"/data?sort=name", "/data/?sort=name"},
      {"/data/session_1", "session_1/"},
      {"/data/session_1?x=1", "session_1/?x=1"},
      {"/data/session_1/plot.png/", "../plot.png"},
      {"//app.js", "/app.js"},
      {"/data//session_1/", "/data/session_1/"},
      {"/x/../data/session_1/plot.png", "/data/session_1/plot.png"},
      {"/./app.js?v=2", "/app.js?v=2"},
      {"/data/session_1/index.html", "./"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    const Response r = get(tc.target);
    EXPECT_EQ(r.status, 301) << r.raw;
    EXPECT_EQ(r.header("Location"), tc.location);
  }
}

TEST_F(StaticTest, DataListingEscapesNamesAndMarksDirectories) {
  const Response r = get("/data/");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(r.has("Cache-Control"));
  // The date is that of the directory itself, so it moves when an entry is added or removed.
  EXPECT_EQ(r.header("Last-Modified"), httpDate(mtime("data")));
  // Names come in byte order: '.' before 'a' before 's'. The link is percent-encoded first and
  // HTML-escaped after, so "a&b <x>" becomes "a&amp;b%20%3Cx%3E", while the visible text is only
  // HTML-escaped.
  EXPECT_EQ(r.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"a&amp;b%20%3Cx%3E/\">a&amp;b &lt;x&gt;/</a>\n"
            "<a href=\"session_1/\">session_1/</a>\n"
            "</pre>\n");
  const Response again = get("/data/", "If-Modified-Since: " + httpDate(mtime("data")) + "\r\n");
  EXPECT_EQ(again.status, 304);
  // The escaped link leads back to the entry.
  EXPECT_EQ(get("/data/a&b%20%3Cx%3E/note.txt").body, "n");
}

TEST_F(StaticTest, PngWithValidatorsAndCsvFromHostTable) {
  const Response r = get("/data/session_1/plot.png");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.body, kPng);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(kPng.size()));
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  const std::string lm = r.header("Last-Modified");
  EXPECT_EQ(lm, httpDate(mtime("data/session_1/plot.png")));
  for (const char* h : {"Cache-Control", "Pragma", "Expires"}) EXPECT_FALSE(r.has(h)) << h;

  // Sends the server's own date back unchanged, which must count as not modified. Extra headers
  // are passed as raw lines, so each needs its CRLF.
  const Response cached = get("/data/session_1/plot.png", "If-Modified-Since: " + lm + "\r\n");
  EXPECT_EQ(cached.status, 304) << cached.raw;
  EXPECT_EQ(cached.body, "");
  EXPECT_FALSE(cached.has("Content-Type"));

  // The CSV type comes from the host's table, so it is checked only where that table can be read.
  if (access("/etc/mime.types", R_OK) == 0) {
    const Response csv = get("/data/session_1/trace.csv");
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.body, kCsv);
  }
}

TEST_F(StaticTest, RangesSingleMultipleAndUnsatisfiable) {
  // Both ends of a range are inclusive, so 4-6 means three bytes.
  const Response one = get("/data/session_1/trace.csv", "Range: bytes=4-6\r\n");
  EXPECT_EQ(one.status, 206) << one.raw;
  EXPECT_EQ(one.header("Content-Range"), "bytes 4-6/12");
  EXPECT_EQ(one.body, "0,1");

  // "-3" is a suffix range, the last three bytes, which in a 12-byte file are 9-11.
  const Response many = get("/data/session_1/trace.csv", "Range: bytes=0-2,-3\r\n");
  EXPECT_EQ(many.status, 206) << many.raw;
  const std::string type = many.header("Content-Type");
  // Must hold before the boundary is cut out after the first '=' below, or the later searches
  // would look for the wrong text.
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_NE(many.body.find("--" + b + "\r\nContent-Range: bytes 0-2/12\r\n"), std::string::npos);
  EXPECT_NE(many.body.find("Content-Range: bytes 9-11/12\r\n"), std::string::npos);
  // The last part is an empty line ending its headers, the bytes ",2" and line feed, then the
  // closing delimiter.
  EXPECT_TRUE(many.body.ends_with("\r\n\r\n,2\n\r\n--" + b + "--\r\n")) << many.body;

  const Response none = get("/data/session_1/trace.csv", "Range: bytes=100-\r\n");
  EXPECT_EQ(none.status, 416) << none.raw;
  EXPECT_EQ(none.header("Content-Range"), "bytes */12");

  // The connection stays usable after a range reply.
  harness::Connection c;
  // Reads one byte and then the whole file over one connection. A wrong length in the first reply
  // would spoil the reading of the second.
  c.send("GET /data/session_1/trace.csv HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-0\r\n\r\n");
  EXPECT_EQ(c.read().body, "t");
  c.send("GET /data/session_1/trace.csv HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read().body, kCsv);
}

TEST_F(StaticTest, HeadMatchesGetWithoutBody) {
  for (const char* t : {"/", "/data/session_1/plot.png", "/data/"}) {
    SCOPED_TRACE(t);
    const Response g = get(t);
    const Response h = head(t);
    EXPECT_EQ(h.status, g.status);
    EXPECT_EQ(h.body, "");
    for (const char* name : {"Content-Type", "Content-Length", "Last-Modified", "Cache-Control"}) {
      EXPECT_EQ(h.header(name), g.header(name)) << name;
    }
  }
}

TEST_F(StaticTest, EveryMethodGetsTheFile) {
  // The method does not select an action here: DELETE is answered with the content, and the file
  // must still exist afterwards.
  const Response r = request("DELETE", "/data/session_1/trace.csv");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kCsv);
  EXPECT_TRUE(project.exists("data/session_1/trace.csv"));
}

// No spelling of a path reaches a file outside the two trees.
TEST_F(StaticTest, TraversalAttempts) {
  // The forms are plain dot segments, percent-encoded dots (%2e), slashes (%2f) and backslashes
  // (%5c), NUL bytes (%00), doubled slashes, and overlong UTF-8 for '.' (%c0%ae) and '/' (%c0%af).
  const char* targets[] = {
      "/../outside.txt",
      "/../../etc/passwd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/%2e%2e/outside.txt",
      "/..%2foutside.txt",
      "/..%2f..%2fetc%2fpasswd",
      "/data/..%2f..%2fetc/passwd",
      "/data/..%2foutside.txt",
      "/data/%2e%2e/%2e%2e/outside.txt",
      "/..\\outside.txt",
      "/%5c..%5coutside.txt",
      "/data/..\\..\\outside.txt",
      "/%00",
      "/data/session_1/plot.png%00.txt",
      "//etc/passwd",
      "/%2f%2fetc/passwd",
      "/%c0%ae%c0%ae/outside.txt",
      "/%c0%ae%c0%ae%c0%af%c0%ae%c0%ae%c0%afetc/passwd",
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    Response r = get(t);
    // Unclean forms are first redirected; follow that once.
    if (r.status == 301 && r.header("Location").starts_with("/")) r = get(r.header("Location"));
    // Either refusal will do. The body is searched as well, for the text of outside.txt and for
    // the "root:" entry of a password file.
    EXPECT_TRUE(r.status == 404 || r.status == 400) << r.raw;
    EXPECT_EQ(r.body.find("OUTSIDE"), std::string::npos);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
}

TEST_F(StaticTest, SymlinkInsideTheTreeIsFollowed) {
  ASSERT_EQ(symlink(project.path("outside.txt").c_str(), project.path("data/session_1/linked.txt").c_str()),
            0);
  const Response r = get("/data/session_1/linked.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OUTSIDE");
}

TEST_F(StaticTest, LargeFileGoesOutWhole) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The values repeat every 251 bytes. As 251 is an odd prime, a block shifted by a power of two
  // cannot match by chance.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  // Written after the server has started, so it cannot come from a set of files read at start-up.
  project.write("webui/static/big.bin", big);
  const Response r = get("/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes.
  EXPECT_TRUE(r.body == big);
  const Response tail = get("/big.bin", "Range: bytes=-100000\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == big.substr(big.size() - 100000));
}

// Does without the fixture, so neither tree exists; the server must still start and answer.
TEST(StaticTrees, MissingTreesAnswerNotFound) {
  Project project;
  Server server(project);
  EXPECT_EQ(get("/").status, 404);
  EXPECT_EQ(get("/data/").status, 404);
  EXPECT_EQ(get("/data/x.png").status, 404);
}

}  // namespace

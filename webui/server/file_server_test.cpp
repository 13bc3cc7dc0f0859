/*
 * Drives the static file handler in memory against a real directory tree and checks the status,
 * headers and body of its answers. Each test gets a fresh temporary tree from SetUp, which
 * TearDown deletes, so a test may add, lock or replace files without affecting the next. Requests
 * go through testcap::run, often by way of the fixture's get, and expected dates are made from the
 * files' own times with the server's formatter. The last test backdates files so that the server
 * may keep them in memory, and checks that it still answers as from disk.
 */
#include "server/file_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/file_server_parts.hpp"
#include "server/http_date.hpp"
#include "server/middleware.hpp"
#include "testing/reply_capture.hpp"

namespace {

namespace fs = std::filesystem;
using testcap::Captured;
using Hdrs = std::vector<std::pair<std::string, std::string>>;

// The explicit length of 16 is needed because the literal holds NUL bytes, at which a plain
// conversion to a string would stop. With the padding the file has 56 bytes.
const std::string pngBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, 'p');

// site/ is the tree; outside/secret must never be reachable except through
// the link placed inside the tree.
class FileServerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileserver-XXXXXX";
    // mkdtemp replaces the X's in place, so the name has to be a writable array and is copied to
    // dir only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    site = dir + "/site";
    write("site/index.html", "<!doctype html><title>panel</title>");
    write("site/app.js", "console.log(1)");
    write("site/sess/a.png", pngBytes);
    write("site/sess/run.csv", "t,v\n0,1\n");
    write("site/sess/notes", "just text\n");
    // The explicit length keeps the final NUL byte, which a conversion from the plain literal
    // would lose.
    write("site/sess/blob", std::string("\x01\x02\x03\x00", 4));
    write("site/sess/.hidden", "h");
    // This name needs escaping both in the href and in the visible text of the listing; the one
    // below, with its colon, needs "./" in front.
    write("site/sess/a&b <\"x'>.txt", "odd");
    write("site/sess/2024:01", "colon");
    fs::create_directories(site + "/sess/sub dir");
    write("site/withindex/index.html", "inner index");
    write("outside/secret", "SECRET");
    fs::create_symlink(dir + "/outside/secret", site + "/linked");
    // At 102400 bytes this is over the 64 KiB limit of SmallFiles, so it is served from its
    // descriptor even when settled. The letters repeat after 26 bytes, so a range cut at a wrong
    // offset shows unless it is off by a multiple of 26.
    big.resize(100 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    write("site/big.txt", big);
    handler = fileServer(site);
  }
  void TearDown() override { fs::remove_all(dir); }

  void write(const std::string& rel, const std::string& data) {
    const fs::path p = dir + "/" + rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the data is in the file when
    // write returns. An existing file is truncated and rewritten in place, not replaced by a new
    // one.
    std::ofstream(p, std::ios::binary) << data;
  }
  std::time_t mtime(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(stat((dir + "/" + rel).c_str(), &st), 0);
    // The fraction of a second is dropped, as in serveFileContent, because HTTP dates carry whole
    // seconds.
    return st.st_mtim.tv_sec;
  }
  static std::string date(std::time_t t) {
    char buf[32];
    // The result is copied into a string, so nothing refers to buf after the return.
    return std::string(formatHttpDate(t, buf));
  }
  Captured get(const std::string& target, const Hdrs& h = {}, const char* method = "GET") {
    return testcap::run(handler, method, target, h);
  }

  std::string dir, site, big;
  Handler handler;
};

TEST_F(FileServerTest, RootServesIndexAndIndexPathRedirects) {
  auto c = get("/");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(c.body, "<!doctype html><title>panel</title>");

  auto inner = get("/withindex/");
  EXPECT_EQ(inner.body, "inner index");

  // The redirect is decided from the end of the path before any file is opened, which is why
  // /nothere/index.html gets a 301 and not a 404.
  for (const char* t : {"/index.html", "/withindex/index.html", "/nothere/index.html"}) {
    SCOPED_TRACE(t);
    auto r = get(t);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.get("Location"), "./");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(get("/index.html?a=1").get("Location"), "./?a=1");
}

// Locations are relative to the request's own URL: from /sess, "sess/" leads to /sess/, and from
// /sess/a.png/, "../a.png" leads to /sess/a.png. Names are escaped anew, so "sub dir" comes back
// as sub%20dir and not with a bare space.
TEST_F(FileServerTest, SlashRedirectsAreRelativeAndKeepTheQuery) {
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/sess", "sess/"},           {"/sess?x=1&y", "sess/?x=1&y"},       {"/sess/sub%20dir", "sub%20dir/"},
      {"/sess/a.png/", "../a.png"}, {"/sess/run.csv/?q", "../run.csv?q"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto c = get(tc.target);
    EXPECT_EQ(c.status, 301);
    EXPECT_EQ(c.get("Location"), tc.location);
    EXPECT_EQ(c.body, "");
  }
}

TEST_F(FileServerTest, ErrorsDropFileHeadersButKeepOthers) {
  Headers preset;
  preset.set("Cache-Control", "no-cache");
  preset.set("Pragma", "no-cache");
  preset.set("Etag", "\"x\"");
  preset.set("Last-Modified", "yesterday");
  preset.set("Content-Encoding", "gzip");
  // /sess/a.png/inner fails with ENOTDIR because a.png is a file, the other two with ENOENT; both
  // errors are answered as not found.
  for (const char* t : {"/missing", "/sess/a.png/inner", "/missing/deeper/"}) {
    SCOPED_TRACE(t);
    auto c = testcap::run(handler, testcap::makeRequest("GET", t), preset);
    EXPECT_EQ(c.status, 404);
    EXPECT_EQ(c.body, "404 page not found\n");
    EXPECT_EQ(c.get("Pragma"), "no-cache");
    for (const char* gone : {"Cache-Control", "Etag", "Last-Modified", "Content-Encoding"}) {
      EXPECT_FALSE(c.has(gone)) << gone;
    }
  }
  // fileServer does not look at its root when the handler is made, so an absent one shows only as
  // a 404 on a request.
  auto noRoot = testcap::run(fileServer(dir + "/absent"), testcap::makeRequest("GET", "/"));
  EXPECT_EQ(noRoot.status, 404);
}

// A listing that fails is answered as it stands: no header set before it is
// dropped, so the front end's tree keeps saying "do not cache" on its 500.
TEST_F(FileServerTest, ListingThatCannotBeReadKeepsEveryHeader) {
  Headers preset;
  preset.set("Cache-Control", "no-cache, no-store, must-revalidate");
  preset.set("Pragma", "no-cache");
  preset.set("Expires", "0");
  // A file's descriptor where a directory's is expected: reading its entries fails.
  const std::string path = site + "/app.js";
  // serveDirListing takes over fd and closes it, so the test must not close it as well.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  // The listing is called directly, because serveTree goes there only with a descriptor that fstat
  // has shown to be a directory.
  auto c = testcap::run([&](Reply& r, const Request& q) { serveDirListing(r, q, fd, st, path); },
                        testcap::makeRequest("GET", "/sess/"), preset);
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(c.body, "Error reading directory\n");
  EXPECT_EQ(c.get("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(c.get("Pragma"), "no-cache");
  EXPECT_EQ(c.get("Expires"), "0");
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("site/locked", "x");
  // Mode 0 makes open fail with EACCES. TearDown can still delete the file, since removing it
  // needs rights on the directory, not on the file.
  chmod((site + "/locked").c_str(), 0);
  auto c = get("/locked");
  EXPECT_EQ(c.status, 403);
  EXPECT_EQ(c.body, "403 Forbidden\n");
}

TEST_F(FileServerTest, OtherOpenFailuresAreInternalErrors) {
  // A link that points to itself makes open fail with ELOOP, which serveOpenError does not name
  // and so answers with its default.
  fs::create_symlink("loop", site + "/loop");
  auto c = get("/loop");
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(c.body, "500 Internal Server Error\n");
}

TEST_F(FileServerTest, SpecialFilesAreNotServedAndDoNotBlock) {
  // Nothing writes to this FIFO, so a blocking open for reading would wait for ever. With
  // O_NONBLOCK the open returns at once, and the check for a regular file then gives the 404.
  ASSERT_EQ(mkfifo((site + "/fifo").c_str(), 0644), 0);
  auto c = get("/fifo");
  EXPECT_EQ(c.status, 404);
}

TEST_F(FileServerTest, ListingIsSortedEscapedAndIncludesHiddenEntries) {
  auto c = get("/sess/");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(c.get("Last-Modified"), date(mtime("site/sess")));
  // Names are ordered by byte value: "." before "2" before "a", and "a&b" before "a.png" because
  // "&" is less than ".". The href is escaped as a URL and then as HTML, so "&" is left alone by
  // the first step and becomes "&amp;" in the second.
  EXPECT_EQ(c.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"./2024:01\">2024:01</a>\n"
            "<a href=\"a&amp;b%20%3C%22x%27%3E.txt\">a&amp;b &lt;&#34;x&#39;&gt;.txt</a>\n"
            "<a href=\"a.png\">a.png</a>\n"
            "<a href=\"blob\">blob</a>\n"
            "<a href=\"notes\">notes</a>\n"
            "<a href=\"run.csv\">run.csv</a>\n"
            "<a href=\"sub%20dir/\">sub dir/</a>\n"
            "</pre>\n");

  // The listing is validated by the directory's own modification time: a date equal to it gives
  // 304, one a second earlier gives 200.
  const std::time_t m = mtime("site/sess");
  auto same = get("/sess/", {{"If-Modified-Since", date(m)}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(get("/sess/", {{"If-Modified-Since", date(m - 1)}}).status, 200);
  // Only GET and HEAD are answered "not modified".
  EXPECT_EQ(get("/sess/", {{"If-Modified-Since", date(m)}}, "POST").status, 200);
}

TEST_F(FileServerTest, FileHeadersAndContentTypes) {
  const struct {
    const char* target;
    const char* type;
  } cases[] = {
      {"/sess/a.png", "image/png"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/sess/notes", "text/plain; charset=utf-8"},
      {"/sess/blob", "application/octet-stream"},
      {"/linked", "text/plain; charset=utf-8"},
  };
  // notes, blob and linked have no extension, so their types come from sniffing their first bytes;
  // linked shows that a followed link is typed by what it points to.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto c = get(tc.target);
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.get("Content-Type"), tc.type);
    EXPECT_EQ(c.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(c.get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_FALSE(c.get("Last-Modified").empty());
  }
  EXPECT_EQ(get("/sess/a.png").body, pngBytes);
  EXPECT_EQ(get("/sess/a.png").get("Last-Modified"), date(mtime("site/sess/a.png")));
  // The csv type is expected only where the system's table of types can be read.
  if (access("/etc/mime.types", R_OK) == 0) {
    EXPECT_EQ(get("/sess/run.csv").get("Content-Type"), "text/csv; charset=utf-8");
  }
}

TEST_F(FileServerTest, LargeFileAndHead) {
  auto c = get("/big.txt");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.get("Content-Length"), std::to_string(big.size()));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 100 KiB.
  EXPECT_TRUE(c.body == big);

  // HEAD must announce what GET would send, whether for a large file, one typed by extension, one
  // typed by sniffing or a listing.
  for (const char* t : {"/big.txt", "/sess/a.png", "/sess/blob", "/sess/"}) {
    SCOPED_TRACE(t);
    auto g = get(t);
    auto h = get(t, {}, "HEAD");
    EXPECT_EQ(h.status, g.status);
    EXPECT_EQ(h.body, "");
    for (const char* name : {"Content-Type", "Content-Length", "Last-Modified", "Accept-Ranges"}) {
      EXPECT_EQ(h.get(name), g.get(name)) << name;
    }
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  const std::time_t m = mtime("site/sess/a.png");
  const std::string now = date(m), before = date(m - 10), after = date(m + 10);
  // The handler does not turn away POST or PUT. In these rows the method matters only for
  // If-Modified-Since, which other methods ignore, and for a matched If-None-Match, which gives
  // them 412 in place of 304.
  const struct {
    const char* method;
    Hdrs headers;
    int status;
  } cases[] = {
      {"GET", {{"If-Modified-Since", now}}, 304},
      {"HEAD", {{"If-Modified-Since", after}}, 304},
      {"GET", {{"If-Modified-Since", before}}, 200},
      {"GET", {{"If-Modified-Since", "garbage"}}, 200},
      {"POST", {{"If-Modified-Since", now}}, 200},
      {"GET", {{"If-Unmodified-Since", before}}, 412},
      {"PUT", {{"If-Unmodified-Since", before}}, 412},
      {"GET", {{"If-Unmodified-Since", now}}, 200},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", "\"abc\""}}, 412},
      // If-Match decides before If-Unmodified-Since is looked at.
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"abc\", W/\"d\""}}, 200},
      // A present If-None-Match makes If-Modified-Since irrelevant.
      {"GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", now}}, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.headers[0].first + ": " + tc.headers[0].second);
    auto c = get("/sess/a.png", tc.headers, tc.method);
    EXPECT_EQ(c.status, tc.status);
    if (tc.status == 304) {
      EXPECT_FALSE(c.has("Content-Type"));
      // No Etag is set here, so writeNotModified leaves the date in.
      EXPECT_EQ(c.get("Last-Modified"), now);
      EXPECT_EQ(c.body, "");
    }
  }
}

TEST_F(FileServerTest, SingleRangesAndIfRange) {
  const std::string size = std::to_string(big.size());
  const std::time_t m = mtime("site/big.txt");
  // start and length give the slice of big expected as the body; in a 200 row that is all of it.
  // For example, "bytes=-5" of 102400 bytes is 102395-102399. An If-Range date one second off
  // already counts as a mismatch, and an unknown unit such as "pages" is ignored rather than
  // refused.
  const struct {
    const char* method;
    Hdrs headers;
    int status;
    std::size_t start, length;
  } cases[] = {
      {"GET", {{"Range", "bytes=0-9"}}, 206, 0, 10},
      {"GET", {{"Range", "bytes=-5"}}, 206, big.size() - 5, 5},
      {"GET", {{"Range", "bytes=50000-"}}, 206, 50000, big.size() - 50000},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", date(m)}}, 206, 0, 10},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", date(m - 1)}}, 200, 0, big.size()},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"tag\""}}, 200, 0, big.size()},
      {"POST", {{"Range", "bytes=0-9"}}, 200, 0, big.size()},
      {"GET", {{"Range", "pages=1-2"}}, 200, 0, big.size()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.headers[0].second + (tc.headers.size() > 1 ? " / " + tc.headers[1].second : ""));
    auto c = get("/big.txt", tc.headers, tc.method);
    EXPECT_EQ(c.status, tc.status);
    EXPECT_TRUE(c.body == big.substr(tc.start, tc.length));
    EXPECT_EQ(c.get("Content-Length"), std::to_string(tc.length));
    if (tc.status == 206) {
      EXPECT_EQ(c.get("Content-Range"), "bytes " + std::to_string(tc.start) + "-" +
                                            std::to_string(tc.start + tc.length - 1) + "/" + size);
    } else {
      EXPECT_FALSE(c.has("Content-Range"));
    }
  }
  auto h = get("/big.txt", {{"Range", "bytes=0-9"}}, "HEAD");
  EXPECT_EQ(h.status, 206);
  // The length is that of the range a GET would send, not of the file.
  EXPECT_EQ(h.get("Content-Length"), "10");
  EXPECT_EQ(h.body, "");
}

TEST_F(FileServerTest, MultipleRangesAreMultipart) {
  // The file "just text\n" has 10 bytes: 0-3 is "just", and -5 means 5-9, "text\n". Together they
  // make 9 bytes, no more than the file, so both ranges are sent as asked.
  auto c = get("/sess/notes", {{"Range", "bytes=0-3,-5"}});
  ASSERT_EQ(c.status, 206);
  const std::string type = c.get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  // The boundary is made anew for each answer, so the expected body has to be built from the one
  // in the header.
  const std::string b = type.substr(prefix.size());
  EXPECT_FALSE(b.empty());
  EXPECT_EQ(c.body, "--" + b +
                        "\r\nContent-Range: bytes 0-3/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                        "just\r\n--" +
                        b +
                        "\r\nContent-Range: bytes 5-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                        "text\n\r\n--" +
                        b + "--\r\n");
  EXPECT_EQ(c.get("Content-Length"), std::to_string(c.body.size()));

  // Ranges that add up to more than the file are answered with all of it.
  auto overlap = get("/sess/notes", {{"Range", "bytes=0-8,1-9"}});
  // Here the ranges hold 9 bytes each, 18 in all against the file's 10.
  EXPECT_EQ(overlap.status, 200);
  EXPECT_EQ(overlap.body, "just text\n");
}

TEST_F(FileServerTest, UnsatisfiableAndInvalidRanges) {
  // Byte 10 is one past the last, so the range is well formed but overlaps nothing, and the answer
  // tells the size. "9-2" below runs backwards, which makes it invalid, and an invalid range gets
  // no Content-Range.
  auto c = get("/sess/notes", {{"Range", "bytes=10-20"}});
  EXPECT_EQ(c.status, 416);
  EXPECT_EQ(c.get("Content-Range"), "bytes */10");
  // serveFileContent had already set the date; serveFileError drops it, since the error text is
  // not the file.
  EXPECT_FALSE(c.has("Last-Modified"));
  auto bad = get("/sess/notes", {{"Range", "bytes=9-2"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_FALSE(bad.has("Content-Range"));
  // An empty file is sent whole whatever range is asked for.
  write("site/empty", "");
  auto empty = get("/empty", {{"Range", "bytes=0-10"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.get("Content-Length"), "0");
}

// Every way of writing a path that climbs out of the tree ends inside it.
TEST_F(FileServerTest, TraversalAttemptsStayInsideTheTree) {
  // The same tree behind a stripped prefix: serveTree puts "/" in front of a path that arrives
  // without one, so that treeFilePath cleans it as a rooted path.
  const Handler data = stripPrefixMiddleware("/data/", handler);
  const struct {
    const Handler* h;
    const char* target;
  } cases[] = {
      {&handler, "/../outside/secret"},
      {&handler, "/../../../../etc/passwd"},
      {&handler, "/%2e%2e/outside/secret"},
      {&handler, "/%2e%2e/%2e%2e/etc/passwd"},
      {&handler, "/..%2foutside%2fsecret"},
      {&handler, "/sess/..%2f..%2foutside/secret"},
      {&handler, "/..\\outside\\secret"},
      {&handler, "/%5c..%5coutside%5csecret"},
      {&handler, "//outside/secret"},
      {&handler, "/%c0%ae%c0%ae/outside/secret"},
      {&handler, "/%c0%ae%c0%ae%c0%af%c0%ae%c0%ae%c0%afetc/passwd"},
      {&data, "/data/../outside/secret"},
      {&data, "/data/..%2f..%2foutside/secret"},
      {&data, "/data/..%2f..%2fetc/passwd"},
      {&data, "/data/%2e%2e/%2e%2e/etc/passwd"},
  };
  // Cleaning turns /../outside/secret into outside/secret below site, which does not exist, hence
  // the 404. Backslashes are ordinary name characters here, not separators. The body is searched
  // as well, so file content sent under a 404 would still be noticed.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto c = testcap::run(*tc.h, testcap::makeRequest("GET", tc.target));
    EXPECT_EQ(c.status, 404);
    EXPECT_EQ(c.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(c.body.find("root:"), std::string::npos);
  }
}

// The connection layer refuses "%00" already; the file server must not
// depend on that.
TEST_F(FileServerTest, NulInThePathIsNotFound) {
  // Cut at its NUL, either path would name the link linked and yield the secret. The length 23
  // takes in the literal's closing NUL too, so the second path does not end in "/index.html" and
  // gets past the redirect to the NUL check.
  for (const std::string& p : {std::string("/linked\0", 8), std::string("/linked\0/../index.html", 23)}) {
    Request q;
    q.method = "GET";
    // The path is set by hand, so it reaches the handler without any parsing of a request target.
    q.path = q.rawPath = p;
    auto c = testcap::run(handler, q);
    EXPECT_EQ(c.status, 404);
    EXPECT_EQ(c.body, "404 page not found\n");
  }
}

TEST_F(FileServerTest, SymlinkPlacedInsideTheTreeIsFollowed) {
  // Left to the system, ext/.. would be the parent of outside, and /ext/../outside/secret would
  // find the file. Cleaned by name first, it becomes /outside/secret, which site does not have.
  fs::create_directory_symlink(dir + "/outside", site + "/ext");
  EXPECT_EQ(get("/linked").body, "SECRET");
  EXPECT_EQ(get("/ext/secret").body, "SECRET");
  // ".." after a link is resolved by name, not through the link.
  EXPECT_EQ(get("/ext/../outside/secret").status, 404);
}

}  // namespace

namespace {

// Files left alone for a while are kept in memory: the answers from memory
// are the answers from the file, and a file changed afterwards is served
// changed at once.
TEST_F(FileServerTest, SettledFilesServedFromMemoryAnswerAlike) {
  // Sets access and modification time to a moment in January 1970, so the file looks long
  // untouched. The change time cannot be set this way; the call itself moves it to the present.
  const auto settle = [&](const std::string& rel) {
    const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/" + rel).c_str(), old, 0), 0);
  };
  for (const char* rel : {"site/sess/notes", "site/sess/a.png", "site/sess/blob", "site/app.js", "site/big.txt"}) {
    settle(rel);
  }
  // The date of 2006 is later than the backdated modification time, hence the 304. "bytes=8-"
  // skips "console." and leaves "log(1)". big.txt is too large to be kept and shows that repeated
  // answers from a descriptor agree as well.
  const struct {
    const char* target;
    Hdrs headers;
    const char* method;
    int status;
  } cases[] = {
      {"/sess/notes", {}, "GET", 200},
      {"/sess/blob", {}, "GET", 200},
      {"/sess/a.png", {}, "HEAD", 200},
      {"/app.js", {{"Range", "bytes=8-"}}, "GET", 206},
      {"/sess/notes", {{"Range", "bytes=0-3,-5"}}, "GET", 206},
      {"/sess/notes", {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, "GET", 304},
      {"/big.txt", {{"Range", "bytes=-3"}}, "GET", 206},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    // The first request reads the file, the next ones come from memory.
    const auto first = get(tc.target, tc.headers, tc.method);
    EXPECT_EQ(first.status, tc.status);
    for (int i = 0; i < 2; ++i) {
      const auto again = get(tc.target, tc.headers, tc.method);
      EXPECT_EQ(again.status, first.status);
      EXPECT_EQ(again.get("Content-Length"), first.get("Content-Length"));
      EXPECT_EQ(again.get("Last-Modified"), first.get("Last-Modified"));
      // Each multipart answer has a new boundary, so neither its type nor its body can be compared
      // as a whole; a piece without the boundary is looked for instead. The lengths still agree,
      // because every boundary is equally long.
      if (first.get("Content-Type").rfind("multipart/", 0) == 0) {
        EXPECT_NE(again.body.find("just\r\n--"), std::string::npos);
      } else {
        EXPECT_EQ(again.get("Content-Type"), first.get("Content-Type"));
        EXPECT_EQ(again.body, first.body);
      }
    }
  }
  EXPECT_EQ(get("/sess/notes").body, "just text\n");
  EXPECT_EQ(get("/sess/blob").get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(get("/app.js", {{"Range", "bytes=8-"}}).body, "log(1)");

  // Rewritten in place, same size, its time put back: the change time tells.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The new text is also 10 bytes long and the file is rewritten in place, so neither size nor
  // modification time can give the change away once settle has run.
  write("site/sess/notes", "just more\n");
  settle("site/sess/notes");
  EXPECT_EQ(get("/sess/notes").body, "just more\n");
  // Replaced by a directory, and gone.
  fs::remove(site + "/sess/notes");
  // A kept copy would now fail the check for a regular file and be dropped; open then finds the
  // directory, and the missing slash leads to the redirect.
  fs::create_directories(site + "/sess/notes");
  EXPECT_EQ(get("/sess/notes").status, 301);
  // With neither a copy nor a file left, the 404 comes from open itself.
  fs::remove(site + "/sess/notes");
  EXPECT_EQ(get("/sess/notes").status, 404);
}

}  // namespace

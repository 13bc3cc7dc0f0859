// The project files as a client sees them: the configuration document, the
// data session tree, waveform uploads and the version report.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "harness/harness.hpp"

// Drives a running server over HTTP and checks both what it answers and what it leaves on disk. A
// typical test fills a Project directory, starts a Server on it, sends requests and then reads the
// project tree directly to compare. Simple requests go through get, post and the upload helper,
// while a raw Connection is used where the timing, chunking or truncation of the bytes matters.
// The upload tests share one boundary string, which filePart, closeForm and upload must all agree
// on. Mounts and changed environments are set up before the Server is constructed.
extern char** environ;

using harness::Connection;
using harness::get;
using harness::MountGuard;
using harness::post;
using harness::privateMountNamespace;
using harness::Project;
using harness::request;
using harness::Response;
using harness::Server;

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfig = "vantrel_tui_config.json";

// lstat looks at the entry itself, so a symlink reports its own mode and not that of its target. A
// missing path gives 0, which makes the mode comparisons below fail instead of throwing.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The umask can only be read by setting it, so it is 0 for a moment and then put back. It belongs
// to the whole process, so a file created by another thread in between would get unmasked
// permissions. Comparing the server's files with this value holds only while the server runs with
// the same umask.
mode_t currentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

void expectMethodNotAllowed(std::string_view method, std::string_view target) {
  SCOPED_TRACE(std::string(method) + " " + std::string(target));
  // A HEAD response carries no body in HTTP, so it has its own helper and the body check below is
  // skipped for it.
  const Response r = method == "HEAD" ? harness::head(target) : request(method, target);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  if (method != "HEAD") {
    EXPECT_EQ(r.body, "Method Not Allowed\n");
  }
}

// ------------------------------------------------------------ configuration

TEST(ConfigTest, ReadingGivesStoredBytesOrAnEmptyList) {
  Project project;
  Server server(project);

  Response r = get("/api/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "[]");
  EXPECT_FALSE(project.exists(kConfig)) << "reading must not create the document";

  // An empty file counts as an empty list, just like a missing one, whereas the whitespace-only
  // file in the loop below comes back as it is.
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

  // Only GET and POST are served here. HEAD is refused too and not answered like a GET without its
  // body.
  for (const char* method : {"HEAD", "PUT", "DELETE"}) expectMethodNotAllowed(method, "/api/config");
}

TEST(ConfigTest, SavingNormalisesListsAndRefusesOtherShapes) {
  Project project;
  Server server(project);
  // Seeds the file before each case and is also the expected content after a refusal. It is not
  // valid JSON, so it cannot be mistaken for something the server saved.
  constexpr const char* kUnchanged = "ORIGINAL";
  struct Case {
    const char* body;
    int status;
    const char* stored;  // kUnchanged when nothing may be written
  };
  // A single object is wrapped in a list, so {} is stored as a list holding one empty object.
  // Members are sorted by name, a repeated name keeps its last value, and numbers are rewritten,
  // as 1.0 becomes 1 and 1e21 becomes 1e+21. null is accepted both as the whole document and as a
  // list item, but other scalars and nested lists are refused, as is anything after the first
  // value. 1e400 is refused because it does not fit a double.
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
    // Resetting the file for each case keeps a result from an earlier case from passing for this
    // one.
    project.write(kConfig, kUnchanged);
    const Response r = post("/api/config", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(project.read(kConfig), c.stored);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has("Content-Type"));
      // Reading back gives the normalised text, not the bytes that were posted.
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
  // A new file starts from 0644 less the umask, so a umask of 022 gives 0644 and one of 077 gives
  // 0600.
  EXPECT_EQ(modeOf(project.path(kConfig)), 0644 & ~currentUmask());

  // A replaced document keeps the permissions the operator gave it.
  ASSERT_EQ(::chmod(project.path(kConfig).c_str(), 0600), 0);
  ASSERT_EQ(post("/api/config", "{\"k\":true}").status, 200);
  EXPECT_EQ(project.read(kConfig), "[\n  {\n    \"k\": true\n  }\n]");
  // 0600 differs from the 0644 a new file gets under the common umask of 022, so a save that put a
  // fresh file in place without copying the mode would show up here.
  EXPECT_EQ(modeOf(project.path(kConfig)), 0600u);

  // An unwritable location is a 500 that names the file.
  fs::remove(project.path(kConfig));
  // A directory can neither be opened for writing nor be replaced by renaming a file over it, and
  // its child keeps a plain rmdir from clearing it away. This holds for root as well, which
  // removing write permission would not.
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
  // The sent and the expected text grow side by side. Each item is sent with z first, while the
  // expected text has a, m, z, so the comparison also covers sorting over the whole document.
  for (int i = 0; i < 60000; ++i) {
    const std::string n = std::to_string(i);
    body += (i ? "," : "") + std::string("{\"z\":") + n + R"(,"a":"item )" + n + R"(","m":[1.5,null]})";
    expected += (i ? ",\n" : "\n") + std::string("  {\n    \"a\": \"item ") + n +
                "\",\n    \"m\": [\n      1.5,\n      null\n    ],\n    \"z\": " + n + "\n  }";
  }
  body += "]";
  expected += "\n]";
  // Guards the premise of the test: if the items were made shorter, the document might no longer
  // be large enough to exercise the handling of big bodies.
  ASSERT_GT(body.size(), 2u * 1024 * 1024);

  ASSERT_EQ(post("/api/config", body).status, 200);
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text, which EXPECT_EQ
  // would do.
  EXPECT_TRUE(project.read(kConfig) == expected) << "stored document differs";

  // Without this the second comparison could pass on the file left by the first request.
  fs::remove(project.path(kConfig));
  Connection c;
  c.send("POST /api/config HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The step is unrelated to the length of an item, so chunk borders fall at varying places inside
  // the JSON. substr shortens the last piece to what is left.
  for (std::size_t at = 0; at < body.size(); at += 70001) {
    const std::string_view piece = std::string_view(body).substr(at, 70001);
    char size[32];
    // Chunk sizes are written in hexadecimal, so a full piece of 70001 bytes is announced as
    // 11171.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    c.send(size + std::string(piece) + "\r\n");
  }
  // The zero-sized chunk is what ends the body. Until it arrives the server cannot know that the
  // document is complete.
  c.send("0\r\n\r\n");
  EXPECT_EQ(c.read().status, 200);
  EXPECT_TRUE(project.read(kConfig) == expected) << "stored document differs";
}

// ------------------------------------------------------------ data sessions

std::string normaliseReplacement(std::string s) {
  // U+FFFD may be written escaped or as its UTF-8 bytes; both are the same text.
  for (std::size_t at; (at = s.find("\\ufffd")) != std::string::npos;) s.replace(at, 6, "\xEF\xBF\xBD");
  return s;
}

TEST(DataTest, ListingOrdersFiltersAndLinksSessions) {
  Project project;
  for (const char* session : {"A", "B", "a"}) project.write(std::string("data/") + session + "/x.csv", "1");
  // Near misses around the suffix rule: .png counts although nothing precedes the suffix, while
  // x.PNG, png and x.png.bak do not. deep.csv is left out because it lies one level too deep.
  for (const char* name :
       {"b.csv", "A.png", "a.png", "x.PNG", "x.txt", "png", "x.png.bak", ".png", "sub/deep.csv"})
    project.write(std::string("data/a/") + name, "1");
  // A matching name is not enough: a real directory called plots.png must not be listed as a file.
  project.mkdir("data/a/plots.png");
  project.mkdir("outside/dir");
  project.write("outside/dir/x.csv", "1");
  // Both links lead to a directory, yet they are treated differently: wave.csv is listed as a file
  // of session a, while data/link does not become a session even though its target holds a csv
  // file.
  ASSERT_EQ(::symlink("../../outside/dir", project.path("data/a/wave.csv").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/dir", project.path("data/link").c_str()), 0);
  project.write("data/only-other/readme.txt", "1");
  project.write("data/only-other/nested/y.png", "1");
  project.write("data/loose.csv", "1");
  // The space and the # appear unescaped in the expected url, so the listing gives the plain path
  // and not a percent-encoded one.
  project.write("data/my session/f#1.png", "1");
  // The bytes ff and fe are never valid in UTF-8, so each must come out as U+FFFD in both the name
  // and the url.
  project.write("data/bad\xff/q\xfe.csv", "1");
  Server server(project);

  const Response r = get("/api/data");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const std::string bad = "bad\xEF\xBF\xBD";
  const std::string expected =
      R"([{"name":"my session","files":[{"name":"f#1.png","url":"/data/my session/f#1.png"}]},)"
      R"({"name":")" +
      bad +
      R"(","files":[{"name":"q)"
      "\xEF\xBF\xBD"
      R"(.csv","url":"/data/)" +
      bad +
      "/q\xEF\xBF\xBD.csv\"}]},"
      R"({"name":"a","files":[{"name":".png","url":"/data/a/.png"},{"name":"A.png","url":"/data/a/A.png"},)"
      R"({"name":"a.png","url":"/data/a/a.png"},{"name":"b.csv","url":"/data/a/b.csv"},)"
      R"({"name":"wave.csv","url":"/data/a/wave.csv"},{"name":"x.csv","url":"/data/a/x.csv"}]},)"
      R"({"name":"B","files":[{"name":"x.csv","url":"/data/B/x.csv"}]},)"
      R"({"name":"A","files":[{"name":"x.csv","url":"/data/A/x.csv"}]}])"
      "\n";
  EXPECT_EQ(normaliseReplacement(r.body), expected);
}

// Takes the data path through three states: absent, present without any listed file, and occupied
// by a plain file. Only the last is an error.
TEST(DataTest, MissingEmptyAndBrokenDataDirectory) {
  Project project;
  Server server(project);

  Response r = get("/api/data");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "[]");
  r = post("/api/data/delete_all", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has("Content-Type"));
  EXPECT_FALSE(project.exists("data")) << "neither handler may create the tree";

  project.mkdir("data/empty-session");
  r = get("/api/data");
  // An existing tree with nothing to list ends in a newline, while the reply for a missing tree
  // above does not. A session without files is dropped and not shown with an empty list.
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  fs::remove_all(project.path("data"));
  project.write("data", "not a directory");
  r = get("/api/data");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("data"), std::string::npos) << r.body;
  r = post("/api/data/delete_all", "");
  EXPECT_EQ(r.status, 500);
  // Deleting everything must not remove a plain file that stands where the directory belongs.
  EXPECT_EQ(project.read("data"), "not a directory");

  expectMethodNotAllowed("POST", "/api/data");
  expectMethodNotAllowed("HEAD", "/api/data");
  expectMethodNotAllowed("GET", "/api/data/delete_all");
  expectMethodNotAllowed("HEAD", "/api/data/delete_all");
}

// data/link must be removed as a link. Following it would empty the outside directory, which the
// check on keep.csv would reveal.
TEST(DataTest, DeleteAllEmptiesTheTreeButNotLinkTargets) {
  Project project;
  project.write("data/s1/a.csv", "1");
  project.write("data/s1/deep/er/b.png", "1");
  project.write("data/loose.txt", "1");
  project.write("outside/keep.csv", "precious");
  ASSERT_EQ(::symlink("../outside", project.path("data/link").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/keep.csv", project.path("data/s1/file-link.csv").c_str()), 0);
  Server server(project);

  const Response r = post("/api/data/delete_all", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "All data deleted");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // The data directory itself survives and only its contents go, so the listing at the end answers
  // with the newline form of the empty list.
  EXPECT_TRUE(fs::is_directory(project.path("data")));
  EXPECT_TRUE(fs::is_empty(project.path("data")));
  EXPECT_EQ(project.read("outside/keep.csv"), "precious");
  EXPECT_EQ(server.err().find("Failed to delete"), std::string::npos) << server.err();
  EXPECT_EQ(get("/api/data").body, "[]\n");
}

TEST(DataTest, DeleteAllGoesOnPastWhatItCannotRemove) {
  // A mount point cannot be removed, not even by root. The mount lives in a
  // private mount namespace of this test process, which the server inherits.
  if (!privateMountNamespace()) GTEST_SKIP() << "no private mount namespace available";
  Project project;
  project.write("data/s1/a.csv", "1");
  project.write("data/s2/b.csv", "1");
  project.mkdir("data/s2/mnt");
  project.write("data/s3/c.csv", "1");
  // Locals are destroyed in reverse order, so the server goes first, then this guard, then the
  // project. The path is filled in only after the mount has succeeded.
  MountGuard guard;
  if (::mount("tmpfs", project.path("data/s2/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs";
  }
  guard.path = project.path("data/s2/mnt");
  project.write("data/s2/mnt/inside.csv", "1");
  Server server(project);

  const Response r = post("/api/data/delete_all", "");
  // A partial failure still answers 200 with the usual text. It is reported only in the server's
  // error output, which is checked below.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "All data deleted");
  EXPECT_FALSE(project.exists("data/s1"));
  EXPECT_FALSE(project.exists("data/s3"));
  EXPECT_FALSE(project.exists("data/s2/b.csv")) << "removal goes on past the failure";
  EXPECT_TRUE(project.exists("data/s2/mnt"));
  const std::string err = server.err();
  // Expects one timestamped line that names the session and mentions mnt. The dot does not match a
  // newline, so both must stand on the same line, and the leading group lets that line be the
  // first or a later one.
  static const std::regex line(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to delete data/s2: .*mnt.*\n)");
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  EXPECT_EQ(err.find("Failed to delete data/s1"), std::string::npos);
  EXPECT_EQ(err.find("Failed to delete data/s3"), std::string::npos);
}

// ------------------------------------------------------------ uploads

constexpr const char* kBoundary = "----formBoundary7MA4YWxkTrZu0gW";

// Builds one part of a form. The disposition is inserted as given, so a caller can leave out the
// filename to make a plain text field. The line break after the content belongs to the next
// delimiter and not to the file, so a part must be followed by another part or by closeForm.
std::string filePart(std::string_view disposition, std::string_view content) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; " + std::string(disposition) +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
}

// The two extra dashes mark the end of the form. Tests leave this out to produce an unfinished
// one.
std::string closeForm() { return std::string("--") + kBoundary + "--\r\n"; }

Response upload(std::string_view body) {
  return post("/api/tx/upload", body, std::string("multipart/form-data; boundary=") + kBoundary);
}

// Builds the exact reply to a successful upload. Only backslashes and quotes are escaped, which is
// enough for the names used here; a name with control characters would need more.
std::string uploadReply(std::string_view path) {
  std::string escaped;
  for (char c : path) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return R"({"message":"File uploaded successfully","path":")" + escaped + "\"}\n";
}

TEST(UploadTest, StoresUnderTheReducedName) {
  Project project;
  Server server(project);
  struct Case {
    const char* filename;  // as written inside the quotes
    const char* stored;    // name inside waveforms, or nullptr for a 500
  };
  // The name is cut down to its last component, with / as the only separator and a trailing /
  // ignored. The doubled backslashes are quoted-string escapes, so C:\\waves\\sine.csv in the
  // request stands for single backslashes, and these stay in the stored name. Names that reduce to
  // nothing usable, such as .. or //, fail with a 500.
  const Case cases[] = {
      {"sine.csv", "sine.csv"},
      {"C:/waves/sine.csv", "sine.csv"},
      {"sine.csv/", "sine.csv"},
      {R"(C:\\waves\\sine.csv)", R"(C:\waves\sine.csv)"},
      {"a b#c.csv", "a b#c.csv"},
      {".", nullptr},
      {"..", nullptr},
      {"//", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    // Starting without the directory lets each case show that it is created with the right mode
    // and that exactly one file ends up in it.
    fs::remove_all(project.path("waveforms"));
    const std::string content = std::string("t,v\r\n0,") + c.filename + "\n";
    const Response r = upload(
        filePart(std::string("name=\"file\"; filename=\"") + c.filename + "\"", content) + closeForm());
    if (c.stored == nullptr) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, "Failed to create destination file\n");
      // The directory is created even when the name is refused; is_empty would throw if it did not
      // exist.
      EXPECT_TRUE(fs::is_empty(project.path("waveforms")));
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, uploadReply(std::string("waveforms/") + c.stored));
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(project.read(std::string("waveforms/") + c.stored), content);
    EXPECT_EQ(std::distance(fs::directory_iterator(project.path("waveforms")), fs::directory_iterator()), 1);
    EXPECT_EQ(modeOf(project.path("waveforms")), 0755 & ~currentUmask());
    // Uploads start from 0666 and not from the 0644 used for the configuration, so the two differ
    // under a umask of 002, where an upload gets 0664.
    EXPECT_EQ(modeOf(project.path(std::string("waveforms/") + c.stored)), 0666 & ~currentUmask());
  }

  // A "waveforms" that is not a directory cannot take the file.
  fs::remove_all(project.path("waveforms"));
  project.write("waveforms", "in the way");
  const Response r = upload(filePart("name=\"file\"; filename=\"w.csv\"", "1") + closeForm());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to create destination file\n");
  EXPECT_EQ(project.read("waveforms"), "in the way");

  expectMethodNotAllowed("GET", "/api/tx/upload");
  expectMethodNotAllowed("HEAD", "/api/tx/upload");
  expectMethodNotAllowed("PUT", "/api/tx/upload");
}

TEST(UploadTest, FormsWithoutAFilePartAreRefused) {
  Project project;
  Server server(project);
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  struct Case {
    const char* what;
    std::string body;
    std::string contentType;
  };
  // Every case gets the same reply, whether the form is damaged or merely lacks a usable file. The
  // case without a final boundary holds a complete file part, so a file may not be saved before
  // the form has been read to its end.
  const Case cases[] = {
      {"text field named file", filePart("name=\"file\"", "just text") + closeForm(), type},
      {"empty filename", filePart("name=\"file\"; filename=\"\"", "x") + closeForm(), type},
      {"file under another name", filePart("name=\"upload\"; filename=\"w.csv\"", "x") + closeForm(), type},
      {"JSON body", R"({"file":"w.csv"})", "application/json"},
      {"no final boundary", filePart("name=\"file\"; filename=\"w.csv\"", "x"), type},
      {"body cut in a header", std::string("--") + kBoundary + "\r\nContent-Disposition: form-da", type},
      {"boundary not in the body", filePart("name=\"file\"; filename=\"w.csv\"", "x") + closeForm(),
       "multipart/form-data; boundary=other"},
      {"no boundary parameter", filePart("name=\"file\"; filename=\"w.csv\"", "x") + closeForm(),
       "multipart/form-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Response r = post("/api/tx/upload", c.body, c.contentType);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to get file from form\n");
    // Nothing is cleaned between cases, so a directory created by any earlier case would be caught
    // here as well.
    EXPECT_FALSE(project.exists("waveforms"));
  }
}

// Names in a directory, for checking that nothing was left beside a file.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to allow comparison with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UploadTest, FirstFilePartWinsAndReplacingKeepsTheMode) {
  Project project;
  Server server(project);
  // The field named file without a filename is passed over and does not end the search. Of the two
  // real files after it, only the first is stored.
  Response r = upload(filePart("name=\"note\"", "ignored") + filePart("name=\"file\"", "plain value") +
                      filePart("name=\"file\"; filename=\"w.csv\"", "first") +
                      filePart("name=\"file\"; filename=\"other.csv\"", "second") + closeForm());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, uploadReply("waveforms/w.csv"));
  EXPECT_EQ(project.read("waveforms/w.csv"), "first");
  EXPECT_FALSE(project.exists("waveforms/other.csv"));

  ASSERT_EQ(::chmod(project.path("waveforms/w.csv").c_str(), 0600), 0);
  // The new content is shorter than the old on purpose: writing over first without truncating
  // would leave 2ndst.
  r = upload(filePart("name=\"file\"; filename=\"w.csv\"", "2nd") + closeForm());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(project.read("waveforms/w.csv"), "2nd");
  EXPECT_EQ(modeOf(project.path("waveforms/w.csv")), 0600u);

  // A link in waveforms stays a link; the file it points to is replaced.
  project.write("kept.csv", "old");
  fs::create_symlink("../kept.csv", project.path("waveforms/link.csv"));
  r = upload(filePart("name=\"file\"; filename=\"link.csv\"", "new") + closeForm());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(fs::is_symlink(project.path("waveforms/link.csv")));
  EXPECT_EQ(project.read("kept.csv"), "new");
  // Besides the two expected names nothing may remain, so a temporary file left by any of the
  // uploads would fail this.
  EXPECT_EQ(namesIn(project.path("waveforms")), (std::vector<std::string>{"link.csv", "w.csv"}));
}

// Random bytes sprinkled with line breaks and boundary look-alikes.
std::string trickyContent(std::size_t size) {
  // The seed is fixed and the generator's sequence is defined by the C++ standard, so every run
  // uploads the same bytes and a failure can be repeated.
  std::mt19937 rng(7);
  std::string s;
  s.reserve(size);
  const std::string lookAlike = std::string("\r\n--") + kBoundary;
  while (s.size() < size) {
    const unsigned r = rng() % 1000;
    if (r == 0) {
      // The remainder is always less than the full length, so at least the last character of the
      // delimiter is missing. A whole delimiter would really end the part and make the test wrong.
      s += lookAlike.substr(0, rng() % lookAlike.size());
    } else if (r == 1) {
      s += "\r\n--";
    } else {
      s += static_cast<char>(rng());
    }
  }
  // The last insertion may run past the requested size, so the tail is cut off.
  s.resize(size);
  return s;
}

// Gives only the request headers; the caller sends the body itself. The length must be that of the
// whole form, including part headers and closing boundary, not just of the file.
std::string uploadHead(std::size_t length) {
  return std::string(
             "POST /api/tx/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; "
             "boundary=") +
         kBoundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(UploadTest, LargeFileArrivesWholeWhenSentInPieces) {
  Project project;
  Server server(project);
  const std::string content = trickyContent(6 * 1024 * 1024 + 123);
  const std::string body = filePart("name=\"file\"; filename=\"big.bin\"", content) + closeForm();
  Connection c;
  c.send(uploadHead(body.size()));
  // Sending in separate pieces lets the look-alikes and the real delimiter be split across the
  // server's reads.
  for (std::size_t at = 0; at < body.size(); at += 100003) c.send(std::string_view(body).substr(at, 100003));
  const Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, uploadReply("waveforms/big.bin"));
  const std::string stored = project.read("waveforms/big.bin");
  // Checked apart from the bytes so that a failure shows how much is missing or extra without
  // printing the content.
  EXPECT_EQ(stored.size(), content.size());
  EXPECT_TRUE(stored == content) << "stored bytes differ";
}

TEST(UploadTest, ChunkedBodySplitInsideTheDelimiter) {
  Project project;
  Server server(project);
  // The content itself ends with the first four characters of a delimiter, and the real delimiter
  // follows directly. A parser that held back the false start must still hand those bytes over as
  // content.
  const std::string body = filePart("name=\"file\"; filename=\"c.csv\"", "chunked\r\n--") + closeForm();
  // rfind locates the boundary of the closing delimiter, and three characters back is its line
  // feed. The first chunk therefore ends just after the carriage return and the second begins with
  // the line feed and two dashes.
  const std::size_t cut = body.rfind(kBoundary) - 3;  // inside "\r\n--boundary"
  auto chunk = [](std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
  };
  const std::string head = std::string("POST /api/tx/upload HTTP/1.1\r\nHost: localhost\r\n") +
                           "Content-Type: multipart/form-data; boundary=" + kBoundary +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  Connection c;
  c.send(head + chunk(std::string_view(body).substr(0, cut)));
  c.send(chunk(std::string_view(body).substr(cut)) + "0\r\n\r\n");
  const Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, uploadReply("waveforms/c.csv"));
  EXPECT_EQ(project.read("waveforms/c.csv"), "chunked\r\n--");
}

TEST(UploadTest, TruncatedUploadLeavesNothingBehind) {
  Project project;
  project.mkdir("tmp");
  project.write("waveforms/w.csv", "keep me");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Any inherited TMPDIR is dropped before the new one is added, because with two entries a
    // lookup could return the old one.
    if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env.emplace_back(*e);
  }
  env.push_back("TMPDIR=" + project.path("tmp"));
  Server server(project, true, env);
  // Taken before any upload, as the level that the number of open descriptors must fall back to.
  const int idleFds = server.openFdCount();

  // More than the in-memory share, so the parser has spooled to disk when
  // the client gives up: once half-closing, once vanishing altogether.
  const std::string content = trickyContent(3 * 1024 * 1024);
  const std::string body = filePart("name=\"file\"; filename=\"w.csv\"", content) + closeForm();
  // The closing boundary with the line break before it takes 39 bytes, so cutting 100 also loses
  // 61 bytes of the file. The server is left waiting for bytes that the announced length still
  // promises.
  const std::string sent = body.substr(0, body.size() - 100);
  {
    Connection c;
    c.send(uploadHead(body.size()) + sent);
    ::shutdown(c.fd(), SHUT_WR);
    // Only the sending side has been shut down, so the server sees the end of the input while this
    // side can still read its answer.
    const Response r = c.read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to get file from form\n");
  }
  {
    Connection c;
    c.send(uploadHead(body.size()) + sent);
  }
  // The server notices the vanished client in its own time, so this polls. It has to come before
  // the checks below, which would otherwise look while the upload may still be in progress.
  EXPECT_TRUE(harness::waitFor([&] { return server.openFdCount() <= idleFds; })) << server.openFdCount();
  EXPECT_TRUE(fs::is_empty(project.path("tmp")));
  EXPECT_EQ(project.read("waveforms/w.csv"), "keep me");
  EXPECT_EQ(namesIn(project.path("waveforms")), std::vector<std::string>{"w.csv"});
  EXPECT_EQ(get("/api/data").status, 200) << "the server still answers";
}

TEST(UploadTest, FailingWriteLeavesTheDestinationAlone) {
  if (!privateMountNamespace()) GTEST_SKIP() << "no private mount namespace available";
  Project project;
  project.mkdir("waveforms");
  MountGuard guard;
  if (::mount("tmpfs", project.path("waveforms").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs";
  }
  guard.path = project.path("waveforms");
  // Written after the mount so that it lies inside the small file system; before it, the mount
  // would have hidden the file.
  project.write("waveforms/full.bin", "old content");
  Server server(project);
  // 2 MiB cannot fit into 64 KiB, so the write has to fail part way. The loop tries this once over
  // an existing file and once with a new name.
  const std::string content = trickyContent(2 * 1024 * 1024);
  for (const char* name : {"full.bin", "new.bin"}) {
    SCOPED_TRACE(name);
    const Response r =
        upload(filePart(std::string("name=\"file\"; filename=\"") + name + "\"", content) + closeForm());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed to save file\n");
    EXPECT_EQ(project.read("waveforms/full.bin"), "old content");
    EXPECT_EQ(namesIn(project.path("waveforms")), std::vector<std::string>{"full.bin"});
  }
  // The space of the failed attempts is back.
  const Response r = upload(filePart("name=\"file\"; filename=\"full.bin\"", "fits") + closeForm());
  // If a failed attempt had left its data behind, the file system would still be full and even
  // these four bytes might not fit.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(project.read("waveforms/full.bin"), "fits");
}

TEST(UploadTest, SlowUploadDoesNotHoldUpOthers) {
  Project project;
  Server server(project);
  const std::string body = filePart("name=\"file\"; filename=\"w.csv\"", "slow") + closeForm();
  Connection slow;
  // With half of the announced body outstanding, the server cannot finish this request until the
  // test sends the rest.
  slow.send(uploadHead(body.size()) + body.substr(0, body.size() / 2));
  // The second name is the one the stalled upload is going to use, so an unfinished upload must
  // not block its destination either.
  for (const char* name : {"other.csv", "w.csv"}) {
    SCOPED_TRACE(name);
    const auto start = std::chrono::steady_clock::now();
    const Response r =
        upload(filePart(std::string("name=\"file\"; filename=\"") + name + "\"", "fast") + closeForm());
    EXPECT_EQ(r.status, 200);
    // The stalled request would never finish by itself, so the limit only has to tell a prompt
    // answer from a blocked one and can be generous.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(project.read("waveforms/w.csv"), "fast");
  slow.send(body.substr(body.size() / 2));
  EXPECT_EQ(slow.read().status, 200);
  // The upload that finishes last decides the content, even though it was started first.
  EXPECT_EQ(project.read("waveforms/w.csv"), "slow");
}

// ------------------------------------------------------------ version

std::string versionReply(std::string_view text) { return R"({"version":")" + std::string(text) + "\"}\n"; }

TEST(VersionTest, CombinesVersionFileAndRevision) {
  Project project;
  project.stub("git", "#!/bin/sh\nexit 1\n");
  Server server(project);
  struct Case {
    const char* version;  // nullptr: no VERSION file
    const char* git;      // the stub's body after its argument check
    // Goes into the reply as it stands, so special characters are already written as JSON escapes.
    const char* expected;
  };
  // Just one newline is removed from git's output: abc\r\n\n keeps its \r\n, and a lone newline
  // still gives empty parentheses, while no output at all gives none. Output is ignored when git
  // exits with an error or is killed. White space around the version is trimmed, including U+00A0
  // and U+2003. An empty or missing file becomes Unknown, but one holding only white space becomes
  // an empty version.
  const Case cases[] = {
      {"v1\n", "printf 'abc\\n'", "v1 (abc)"},
      {"v1\n", "printf '\\n'", "v1 ()"},
      {"v1", "printf 'abc\\r\\n\\n'", "v1 (abc\\r\\n)"},
      {"v1", "printf 'abc'; echo noise >&2", "v1 (abc)"},
      {"v1", "printf 'abc\\n'; exit 1", "v1"},
      {"v1", "exit 0", "v1"},
      {"v1", "printf 'abc\\n'; kill -9 $$", "v1"},
      {" \t\n", "printf 'abc\\n'", " (abc)"},
      {"\xC2\xA0v2 beta\xE2\x80\x83\r\n", "printf 'abc\\n'", "v2 beta (abc)"},
      {"", "printf 'abc\\n'", "Unknown (abc)"},
      {nullptr, "printf 'abc\\n'", "Unknown (abc)"},
      {nullptr, "exit 128", "Unknown"},
      {"<v&1>", "printf 'abc\\n'", "\\u003cv\\u00261\\u003e (abc)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fs::remove(project.path("VERSION"));
    if (c.version != nullptr) project.write("VERSION", c.version);
    // The stub exits with 3 unless called with exactly these arguments, so a changed git command
    // would lose the revision and fail the cases that expect one.
    project.stub(
        "git", std::string("#!/bin/sh\n[ \"$*\" = \"rev-parse --short HEAD\" ] || exit 3\n") + c.git + "\n");
    const Response r = get("/api/version");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, versionReply(c.expected));
  }
  // A child that had ended without being waited for would remain as a zombie of the server.
  EXPECT_TRUE(server.children().empty()) << "every git run is waited for";
  expectMethodNotAllowed("HEAD", "/api/version");
  expectMethodNotAllowed("POST", "/api/version");
}

TEST(VersionTest, WithoutGitTheVersionStandsAlone) {
  Project project;
  project.write("VERSION", "v3\n");
  // With a PATH that leads nowhere git cannot be started at all, which must look the same to the
  // client as git failing.
  Server server(project, true, {"PATH=/nonexistent", "HOME=/"});
  EXPECT_EQ(get("/api/version").body, versionReply("v3"));
}

// Returns the standard output of a command without its trailing newlines, as $(...) does in a
// shell. The exit status is dropped, so a failed command shows only through missing output, and
// callers have to check for that.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(VersionTest, ReportsTheRepositoryRevisionAsItMoves) {
  Project project;
  project.write("VERSION", "2.0.1\n");
  Server server(project);
  // Not a repository yet.
  EXPECT_EQ(get("/api/version").body, versionReply("2.0.1"));

  // Name, address and signing are set on the command line so that committing does not depend on
  // the git configuration of the machine. The string ends in a space, ready for the subcommand.
  const std::string git =
      "cd '" + project.dir() + "' && git -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false ";
  shell("cd '" + project.dir() + "' && git init -q . && git add VERSION");
  shell(git + "commit -q -m one");
  const std::string first = shell("cd '" + project.dir() + "' && git rev-parse --short HEAD");
  // Stops here if git did not work, since an empty revision would make the comparison below
  // misleading.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(get("/api/version").body, versionReply("2.0.1 (" + first + ")"));

  // An empty commit moves HEAD without touching a file. The same server is still running, so a
  // revision remembered from the earlier request would be caught.
  shell(git + "commit -q --allow-empty -m two");
  const std::string second = shell("cd '" + project.dir() + "' && git rev-parse --short HEAD");
  ASSERT_NE(second, first);
  EXPECT_EQ(get("/api/version").body, versionReply("2.0.1 (" + second + ")"));
}

}  // namespace

// The data session tree as a client sees it: the listing and deleting every
// session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "harness/harness.hpp"

using namespace harness;

namespace fs = std::filesystem;

namespace {

// Each pass searches again from the start and swaps one six-character escape for three bytes. The
// replacement holds no backslash, so the loop ends once no escape is left. Only the lower-case
// spelling is matched.
std::string normaliseReplacement(std::string s) {
  // U+FFFD may be written escaped or as its UTF-8 bytes; both are the same text.
  for (std::size_t at; (at = s.find("\\ufffd")) != std::string::npos;) s.replace(at, 6, "\xEF\xBF\xBD");
  return s;
}

TEST(DataTest, ListingOrdersFiltersAndLinksSessions) {
  Project project;
  for (const char* session : {"A", "B", "a"}) project.write(std::string("data/") + session + "/x.csv", "1");
  // Only b.csv, A.png, a.png and .png from this list are expected back. The suffix match is
  // case-sensitive and needs the dot, so x.PNG and png drop out, x.png.bak ends in something else,
  // and sub/deep.csv lies one level too deep.
  for (const char* name :
       {"b.csv", "A.png", "a.png", "x.PNG", "x.txt", "png", "x.png.bak", ".png", "sub/deep.csv"})
    project.write(std::string("data/a/") + name, "1");
  // A real directory with a fitting suffix must not show up as a file.
  project.mkdir("data/a/plots.png");
  project.mkdir("outside/dir");
  project.write("outside/dir/x.csv", "1");
  // A link's relative target is resolved from the directory holding the link, so data/a needs two
  // steps up to reach outside/dir. The expected listing keeps wave.csv even though it leads to a
  // directory, unlike plots.png above.
  ASSERT_EQ(::symlink("../../outside/dir", project.path("data/a/wave.csv").c_str()), 0);
  // The target holds x.csv, so if links were followed here a session named link would appear. It
  // must not.
  ASSERT_EQ(::symlink("../outside/dir", project.path("data/link").c_str()), 0);
  // Neither readme.txt nor the nested y.png counts, which leaves this session without files, and
  // the plain listing omits such sessions.
  project.write("data/only-other/readme.txt", "1");
  project.write("data/only-other/nested/y.png", "1");
  project.write("data/loose.csv", "1");
  project.write("data/my session/f#1.png", "1");
  // The bytes 0xFF and 0xFE never occur in valid UTF-8. Each must come out as one U+FFFD, in the
  // name and in the URL alike, so that the JSON stays valid text.
  project.write("data/bad\xff/q\xfe.csv", "1");
  Server server(project);

  const Response r = get("/api/data");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const std::string bad = "bad\xEF\xBF\xBD";
  // Sessions run in descending byte order (m, b, a, B, A), while the files inside each ascend,
  // with .png before A.png before a.png. URLs carry the space and the # unescaped.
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
  // An existing tree without sessions ends its list with a newline, whereas the missing tree above
  // gives the bare two characters. The comparisons are exact, so the two replies must stay
  // distinct.
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  // The directory has to go first, because a regular file is about to take its path.
  fs::remove_all(project.path("data"));
  project.write("data", "not a directory");
  r = get("/api/data");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("data"), std::string::npos) << r.body;
  r = post("/api/data/delete_all", "");
  EXPECT_EQ(r.status, 500);
  // Deleting must fail without removing the file that stands in the directory's place.
  EXPECT_EQ(project.read("data"), "not a directory");

  expectMethodNotAllowed("POST", "/api/data");
  expectMethodNotAllowed("HEAD", "/api/data");
  expectMethodNotAllowed("GET", "/api/data/delete_all");
  expectMethodNotAllowed("HEAD", "/api/data/delete_all");
}

TEST(DataTest, DeleteAllEmptiesTheTreeButNotLinkTargets) {
  Project project;
  project.write("data/s1/a.csv", "1");
  project.write("data/s1/deep/er/b.png", "1");
  project.write("data/loose.txt", "1");
  project.write("outside/keep.csv", "precious");
  // One link to a directory and one to a file, both leading out of the tree: deletion has to
  // remove the links themselves, or keep.csv would be lost.
  ASSERT_EQ(::symlink("../outside", project.path("data/link").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/keep.csv", project.path("data/s1/file-link.csv").c_str()), 0);
  Server server(project);

  const Response r = post("/api/data/delete_all", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "All data deleted");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // The root directory itself survives; only its contents go, loose files included.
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
  // Locals are destroyed in reverse order, so the server goes first, then this guard, and the
  // project directory last.
  MountGuard guard;
  if (!guard.mountTmpfs(project.path("data/s2/mnt"), "size=1m")) GTEST_SKIP() << "cannot mount tmpfs";
  // Written after the mount, so the file lands on the tmpfs and not in the directory hidden
  // beneath it.
  project.write("data/s2/mnt/inside.csv", "1");
  Server server(project);

  const Response r = post("/api/data/delete_all", "");
  // A partial failure still yields the normal success reply; the error log is the only place it
  // shows.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "All data deleted");
  EXPECT_FALSE(project.exists("data/s1"));
  EXPECT_FALSE(project.exists("data/s3"));
  EXPECT_FALSE(project.exists("data/s2/b.csv")) << "removal goes on past the failure";
  EXPECT_TRUE(project.exists("data/s2/mnt"));
  const std::string err = server.err();
  // The pattern wants a timestamp at the start of a line, the failing session, and mnt in the
  // reason. A dot does not match a newline, so all of it must stand on one line.
  static const std::regex line(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to delete data/s2: .*mnt.*\n)");
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  EXPECT_EQ(err.find("Failed to delete data/s1"), std::string::npos);
  EXPECT_EQ(err.find("Failed to delete data/s3"), std::string::npos);
}

TEST(DataTest, FullListingHasEverySessionWhileThePlainOneStaysAsItWas) {
  Project project;
  project.write("data/2024-01-01_10-00-00/meta.json", "{}");
  project.write("data/2024-01-02_10-00-00/plot.png", "png!");
  project.write("data/2024-01-02_10-00-00/notes.txt", "hello");
  project.mkdir("data/2024-01-02_10-00-00/raw");
  project.mkdir("data/empty");
  project.write("data/loose.csv", "1");
  Server server(project);

  const Response plain = get("/api/data");
  // Only the session with a plot appears here: meta.json, notes.txt and the raw directory do not
  // count as data files.
  EXPECT_EQ(plain.body,
            R"([{"name":"2024-01-02_10-00-00","files":[{"name":"plot.png","url":"/data/2024-01-02_10-00-00/plot.png"}]}])"
            "\n");

  const Response r = get("/api/data/sessions");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Sizes are byte counts, such as 4 for "png!", and null for a directory. The data flag is true
  // just for the file the plain listing also shows. Descending order puts empty before the dated
  // names and the later date before the earlier; loose.csv belongs to no session and is absent.
  EXPECT_EQ(r.body,
            R"([{"name":"empty","files":[]},)"
            R"({"name":"2024-01-02_10-00-00","files":[)"
            R"({"name":"notes.txt","url":"/data/2024-01-02_10-00-00/notes.txt","type":"file","size":5,"data":false},)"
            R"({"name":"plot.png","url":"/data/2024-01-02_10-00-00/plot.png","type":"file","size":4,"data":true},)"
            R"({"name":"raw","url":"/data/2024-01-02_10-00-00/raw","type":"directory","size":null,"data":false}]},)"
            R"({"name":"2024-01-01_10-00-00","files":[)"
            R"({"name":"meta.json","url":"/data/2024-01-01_10-00-00/meta.json","type":"file","size":2,"data":false}]}])"
            "\n");
  expectMethodNotAllowed("POST", "/api/data/sessions");

  fs::remove_all(project.path("data"));
  // For a missing tree this route does send the newline, unlike /api/data, and it must not create
  // the directory either.
  EXPECT_EQ(get("/api/data/sessions").body, "[]\n");
  EXPECT_FALSE(project.exists("data"));
}

}  // namespace

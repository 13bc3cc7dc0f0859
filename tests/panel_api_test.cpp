// Endpoints the front end uses beyond the original table: logout and the
// password state, the waveform listing, per-session delete and zip download,
// and the font files the login page needs before anyone has logged in.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "harness/harness.hpp"

using harness::get;
using harness::MountGuard;
using harness::post;
using harness::privateMountNamespace;
using harness::Project;
using harness::request;
using harness::Response;
using harness::Server;

namespace {

using harness::cookieHeader;
using harness::login;

// Output of a shell command, or nullopt when it failed.
std::optional<std::string> run(const std::string& command) {
  // The command goes through a shell, so callers must quote names that hold spaces. Only standard
  // output is captured; what the command writes to standard error is not part of the result.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Any non-zero wait status counts as failure: an exit code, death by a signal, or pclose's own
  // -1. Output read so far is then dropped, while a successful command that prints nothing still
  // gives an engaged, empty string.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// Repeatable test bytes, NULs included. The product alone would repeat every 256 bytes; adding i /
// 251 shifts the pattern, so blocks that are lost or swapped show up. For example, byte 0 is 0x00,
// byte 1 is 0xef (7919 mod 256) and byte 251 is 0x56 (85 from the product, plus 1).
std::string binaryContent(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return s;
}

TEST(PanelApi, NewEndpointsAreBehindTheGateAndRefuseOtherMethods) {
  Project project;
  project.write(".env", "AUTH_PASSWORD=secret\n");
  project.write("data/s1/a.csv", "1\n");
  Server server(project);

  struct Case {
    const char* method;
    const char* target;
  };
  // Each target is paired with a method it does accept, so the 401 can only come from the missing
  // login and not from a wrong method.
  for (const Case& c : {Case{"POST", "/api/logout"}, Case{"GET", "/api/auth"}, Case{"GET", "/api/waveforms"},
                        Case{"DELETE", "/api/sessions/s1"}, Case{"GET", "/api/sessions/s1.zip"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response r = request(c.method, c.target);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unauthorized\n");
  }
  // One of the refused requests was a DELETE of s1, so the surviving file shows that the refusal
  // came before any work was done.
  EXPECT_TRUE(project.exists("data/s1/a.csv"));

  // With a valid cookie the gate no longer answers, and the 405s below come from the method check.
  const std::string cookie = cookieHeader(login("secret"));
  // The session name and its .zip form share a prefix but accept different methods: DELETE for the
  // first, GET for the second. HEAD is refused even where GET is accepted.
  for (const Case& c : {Case{"GET", "/api/logout"}, Case{"POST", "/api/auth"}, Case{"POST", "/api/waveforms"},
                        Case{"HEAD", "/api/waveforms"}, Case{"GET", "/api/sessions/s1"},
                        Case{"POST", "/api/sessions/s1"}, Case{"HEAD", "/api/sessions/s1.zip"},
                        Case{"POST", "/api/sessions/s1.zip"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The string_view makes this a comparison of text; == on two const char* would compare
    // addresses.
    const Response r = std::string_view(c.method) == "HEAD" ? harness::head(c.target, cookie)
                                                             : request(c.method, c.target, "", cookie);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(project.exists("data/s1/a.csv"));
}

TEST(PanelApi, LogoutForgetsTheTokenAndClearsTheCookie) {
  Project project;
  project.write(".env", "AUTH_PASSWORD=secret\n");
  Server server(project);

  // Two logins with the same password must give two independent tokens. This one is never logged
  // out and serves as the control at the end.
  const std::string kept = login("secret");
  const std::string token = login("secret");
  // Shows that the token works before the logout, so the 401 afterwards is the logout's doing.
  EXPECT_EQ(get("/api/auth", cookieHeader(token)).body, "{\"password_set\":true}\n");

  const Response r = post("/api/logout", "", "", cookieHeader(token));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  // A browser drops a cookie when it gets the same name and path with Max-Age=0, so both must
  // match those of the cookie set at login.
  EXPECT_EQ(r.header("Set-Cookie"), "auth_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  // The token is gone on the server, not only in this browser.
  EXPECT_EQ(get("/api/auth", cookieHeader(token)).status, 401);
  EXPECT_EQ(get("/login", cookieHeader(token)).status, 200) << "the login page is offered again";
  // Logout itself needs a valid token, so repeating it gives 401 and not a second "ok".
  EXPECT_EQ(post("/api/logout", "", "", cookieHeader(token)).status, 401);
  // Other sessions stay logged in.
  EXPECT_EQ(get("/api/auth", cookieHeader(kept)).status, 200);
}

// No .env is written, so there is no password and the requests need no cookie. Logout has no token
// to forget here, yet gives the same answer as a real one.
TEST(PanelApi, WithoutAPasswordLogoutIsHarmlessAndTheStateSaysSo) {
  Project project;
  Server server(project);
  EXPECT_EQ(get("/api/auth").body, "{\"password_set\":false}\n");
  const Response r = post("/api/logout", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
}

TEST(PanelApi, WaveformListingGivesNamesTypesSizesAndTimes) {
  Project project;
  Server server(project);
  Response r = get("/api/waveforms");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_FALSE(project.exists("waveforms")) << "listing must not create the folder";

  // Eight bytes, two lines of three characters and a newline each, which is the size expected in
  // the listing.
  project.write("waveforms/sine.csv", "0,1\n1,0\n");
  project.write("waveforms/empty.bin", "");
  project.mkdir("waveforms/old");
  // The target does not exist, so the entry has no file behind it to describe. It must still be
  // listed, with a null time and size 0, and must not make the whole listing fail.
  ASSERT_EQ(::symlink("nowhere", project.path("waveforms/dangling").c_str()), 0);
  r = get("/api/waveforms");
  // Entries come sorted by name, not in the order they were created, and the keys inside each
  // object are sorted too. A directory's size depends on the file system, so any number is
  // accepted there.
  static const std::regex listing(
      R"(\[\{"modified":null,"name":"dangling","size":0,"type":"other"\},)"
      R"(\{"modified":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","name":"empty.bin","size":0,"type":"file"\},)"
      R"(\{"modified":"[^"]+","name":"old","size":\d+,"type":"directory"\},)"
      R"(\{"modified":"[^"]+","name":"sine.csv","size":8,"type":"file"\}\]\n)");
  EXPECT_TRUE(std::regex_match(r.body, listing)) << r.body;
}

TEST(PanelApi, SessionZipIsStreamedAndReadableByUnzipAndBsdtar) {
  Project project;
  // 307200 bytes, far more than one read of the 4096-byte buffer in run(), so the comparison below
  // also covers data that arrives in many pieces.
  const std::string png = binaryContent(300 * 1024);
  project.write("data/2024-05-01_10-00-00/plot.png", png);
  project.write("data/2024-05-01_10-00-00/samples.csv", "t,v\n0,1\n");
  project.write("data/2024-05-01_10-00-00/raw/part 1.csv", "deep\n");
  project.write("secret.txt", "outside\n");
  ASSERT_EQ(::symlink(project.path("secret.txt").c_str(), project.path("data/2024-05-01_10-00-00/leak.csv").c_str()), 0);
  // This link points at an ancestor of the session, so an archiver that followed it would come
  // back to the same folder again and again.
  ASSERT_EQ(::symlink(project.dir().c_str(), project.path("data/2024-05-01_10-00-00/up").c_str()), 0);
  Server server(project);

  const Response r = get("/api/sessions/2024-05-01_10-00-00.zip");
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; filename=\"2024-05-01_10-00-00.zip\"; filename*=UTF-8''2024-05-01_10-00-00.zip");
  EXPECT_TRUE(r.chunked) << "written as it is made, not with a length known in advance";
  project.write("out.zip", r.body);
  const std::string zip = project.path("out.zip");

  // The exact comparison also fixes the order, sorted by path, and shows that the folder raw gets
  // no entry of its own.
  const auto listing = run("bsdtar -tf '" + zip + "'");
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing,
            "2024-05-01_10-00-00/plot.png\n2024-05-01_10-00-00/raw/part 1.csv\n2024-05-01_10-00-00/samples.csv\n")
      << "links inside the session are left out";
  ASSERT_TRUE(run("unzip -tq '" + zip + "' >/dev/null"));
  // An empty optional never equals a string, so a failing unzip fails the check without a separate
  // test.
  EXPECT_EQ(run("unzip -p '" + zip + "' 2024-05-01_10-00-00/plot.png"), png);
  EXPECT_EQ(run("unzip -p '" + zip + "' '2024-05-01_10-00-00/raw/part 1.csv'"), "deep\n");
}

TEST(PanelApi, SessionPathsCannotLeaveTheDataTree) {
  Project project;
  project.write("data/s1/a.csv", "1\n");
  project.write("data/notadir.csv", "1\n");
  project.write("elsewhere/keep.csv", "1\n");
  ASSERT_EQ(::symlink(project.path("elsewhere").c_str(), project.path("data/link").c_str()), 0);
  Server server(project);

  struct Case {
    const char* target;  // below /api/sessions/
    int status;
  };
  // The escapes decode to "..", ".", "s1/a.csv" and "../elsewhere", none of them a plain entry
  // name, hence 400, as for the empty name. The 404 names are well formed but are not real
  // directories in data: a link to one, a regular file, and nothing at all.
  for (const Case& c : {Case{"%2e%2e", 400}, Case{"%2E", 400}, Case{"s1%2Fa.csv", 400},
                        Case{"..%2Felsewhere", 400}, Case{"link", 404}, Case{"notadir.csv", 404},
                        Case{"missing", 404}, Case{"", 400}}) {
    const std::string path = std::string("/api/sessions/") + c.target;
    SCOPED_TRACE(path);
    EXPECT_EQ(request("DELETE", path).status, c.status);
    EXPECT_EQ(get(path + ".zip").status, c.status);
  }
  // Every target above was also sent a DELETE, so these checks show that the refusals removed
  // neither the link, nor what it points to, nor the plain file.
  EXPECT_TRUE(project.exists("elsewhere/keep.csv"));
  EXPECT_TRUE(project.exists("data/link"));
  EXPECT_TRUE(project.exists("data/notadir.csv"));
  EXPECT_TRUE(project.exists("data/s1/a.csv"));
  // Unclean paths never reach the handler: the router redirects them first.
  for (const char* target : {"/api/sessions/..", "/api/sessions/.", "/api/sessions/s1/../../x"}) {
    EXPECT_EQ(request("DELETE", target).status, 301) << target;
  }
}

TEST(PanelApi, DeletingASessionRemovesItAndNothingItLinksTo) {
  Project project;
  project.write("data/s1/a.csv", "1\n");
  project.write("data/s1/sub/b.png", "1");
  project.write("data/s2/c.csv", "1\n");
  project.write("outside.csv", "1\n");
  ASSERT_EQ(::symlink(project.path("outside.csv").c_str(), project.path("data/s1/l.csv").c_str()), 0);
  Server server(project);

  const Response r = request("DELETE", "/api/sessions/s1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Session deleted");
  EXPECT_FALSE(project.exists("data/s1"));
  EXPECT_TRUE(project.exists("data/s2/c.csv"));
  // Reads the content and not just the name, so a target emptied through the link would be noticed
  // as well.
  EXPECT_EQ(project.read("outside.csv"), "1\n");
  EXPECT_EQ(request("DELETE", "/api/sessions/s1").status, 404);
  // The log is compared after the repeated delete, so the 404 must leave no line either.
  EXPECT_EQ(server.err(), "") << "a successful delete is not logged";
}

TEST(PanelApi, ASessionThatCannotBeRemovedIsLoggedAndReported) {
  if (!privateMountNamespace()) GTEST_SKIP() << "no private mount namespace available";
  Project project;
  project.write("data/s1/a.csv", "1");
  // A directory with a file system mounted on it cannot be removed, not even by root, who would
  // pass a mere permission check. That makes the failure dependable.
  project.mkdir("data/s1/mnt");
  // Locals are destroyed in reverse order: the server first, then this guard, then the project
  // whose directory holds the mount point.
  MountGuard guard;
  if (!guard.mountTmpfs(project.path("data/s1/mnt"), "size=1m")) GTEST_SKIP() << "cannot mount tmpfs";
  Server server(project);

  const Response r = request("DELETE", "/api/sessions/s1");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("Failed to delete data/s1: ")) << r.body;
  EXPECT_FALSE(project.exists("data/s1/a.csv")) << "removal goes on past the failure";
  // The dot does not match a newline and regex_match needs the whole text, so exactly one log line
  // is allowed.
  static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to delete data/s1: .+\n)");
  EXPECT_TRUE(std::regex_match(server.err(), line)) << server.err();
}

TEST(PanelApi, FontsAreOpenWithoutLoginAndNothingElseIs) {
  Project project;
  project.write(".env", "AUTH_PASSWORD=secret\n");
  project.write("webui/static/index.html", "<!doctype html>panel\n");
  project.write("webui/static/app.js", "1");
  project.write("webui/static/fonts/inter.css", "@font-face{}\n");
  project.write("webui/static/fonts/files/inter-latin-400-normal.woff2", "wOF2");
  Server server(project);

  Response r = get("/fonts/files/inter-latin-400-normal.woff2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "wOF2");
  r = get("/fonts/inter.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");
  // Three spellings of the same climb out of the folder: plain dots, an escaped slash and escaped
  // dots. Only a 200 is ruled out, so a redirect and an error both pass.
  for (const char* target : {"/fonts/../app.js", "/fonts/..%2fapp.js", "/fonts/%2e%2e/index.html"}) {
    SCOPED_TRACE(target);
    r = get(target);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find("panel"), std::string::npos);
  }
  EXPECT_EQ(get("/app.js").status, 302) << "the rest of the front end stays behind the gate";
  // The bare folder names belong to the front-end tree, not to the subtrees.
  EXPECT_EQ(get("/fonts").header("Location"), "/login");
  // A page request without login is redirected to /login, but an API path gets a plain 401.
  EXPECT_EQ(get("/api/sessions").status, 401);
}

TEST(PanelApi, PathsNextToSubtreesAreAnsweredByTheFrontEndTree) {
  Project project;
  project.write("webui/static/index.html", "<!doctype html>panel\n");
  project.write("data/s1/a.csv", "1\n");
  Server server(project);
  // The front-end tree's 404, with its no-cache headers.
  for (const char* target : {"/api/data/", "/api/sessions", "/fonts", "/api/data/s1"}) {
    SCOPED_TRACE(target);
    const Response r = get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
  }
  // The trailing slash matters: /api/data is the listing, while /api/data/ was a 404 in the loop
  // above.
  EXPECT_EQ(get("/api/data").body, "[{\"name\":\"s1\",\"files\":[{\"name\":\"a.csv\",\"url\":\"/data/s1/a.csv\"}]}]\n");
  EXPECT_EQ(get("/data").status, 301);
}

}  // namespace

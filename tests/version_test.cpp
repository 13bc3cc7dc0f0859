// The version report: the VERSION file and the repository's revision.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "harness/harness.hpp"

using namespace harness;

namespace fs = std::filesystem;

namespace {

std::string versionReply(std::string_view text) { return R"({"version":")" + std::string(text) + "\"}\n"; }

TEST(VersionTest, CombinesVersionFileAndRevision) {
  Project project;
  project.stub("git", "#!/bin/sh\nexit 1\n");
  Server server(project);
  struct Case {
    const char* version;  // nullptr: no VERSION file
    const char* git;      // the stub's body after its argument check
    const char* expected;
  };
  // The revision is added only when git exits with 0 and prints something; a lone line feed counts
  // and gives "v1 ()". One final line feed is dropped and no more, so "abc\r\n\n" leaves
  // "abc\r\n". The version is trimmed at both ends, Unicode spaces included. A blank VERSION gives
  // an empty version, while an empty or absent one gives "Unknown".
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
    // Clears the previous case's file, so that a nullptr case really runs without one.
    fs::remove(project.path("VERSION"));
    if (c.version != nullptr) project.write("VERSION", c.version);
    // Any other arguments make the stub exit with 3, which would drop the revision from the reply.
    // The server is already running, so each case passes only if git is run anew for its request.
    project.stub(
        "git", std::string("#!/bin/sh\n[ \"$*\" = \"rev-parse --short HEAD\" ] || exit 3\n") + c.git + "\n");
    const Response r = get("/api/version");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, versionReply(c.expected));
  }
  // Checked at once, without waitFor: the child must be gone by the time the reply has arrived.
  EXPECT_TRUE(server.children().empty()) << "every git run is waited for";
  expectMethodNotAllowed("HEAD", "/api/version");
  expectMethodNotAllowed("POST", "/api/version");
}

TEST(VersionTest, WithoutGitTheVersionStandsAlone) {
  Project project;
  project.write("VERSION", "v3\n");
  // With this PATH no git can be found, so the revision is left out and the request still
  // succeeds.
  Server server(project, true, {"PATH=/nonexistent", "HOME=/"});
  EXPECT_EQ(get("/api/version").body, versionReply("v3"));
}

TEST(VersionTest, AHungGitIsStoppedAfterFiveSeconds) {
  Project project;
  project.write("VERSION", "v4\n");
  // It has printed its revision, and it and a helper it started hold the
  // output open; neither ever ends on its own.
  project.stub("git", "#!/bin/sh\nprintf 'abc\\n'\nsleep 600 &\nexec sleep 600\n");
  Server server(project);
  const auto start = std::chrono::steady_clock::now();
  const Response r = get("/api/version");
  const auto took = std::chrono::steady_clock::now() - start;
  // Although "abc" was printed, a git that had to be stopped counts as failed and its output is
  // dropped.
  EXPECT_EQ(r.body, versionReply("v4")) << r.raw;
  // The lower bound shows that git got its five seconds, with 100 ms of tolerance; the upper one
  // shows that the reply did not wait for the helper's 600-second sleep.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));
  EXPECT_TRUE(waitFor([&] { return server.children().empty(); })) << "the stopped git is waited for";
}

// Gives the command's standard output without its trailing line feeds. The exit status is ignored
// and a failed popen gives an empty string, so callers must check the result.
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

  // Identity and signing are set on the command line, so the commits do not depend on the git
  // configuration of the machine.
  const std::string git =
      "cd '" + project.dir() + "' && git -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false ";
  shell("cd '" + project.dir() + "' && git init -q . && git add VERSION");
  shell(git + "commit -q -m one");
  const std::string first = shell("cd '" + project.dir() + "' && git rev-parse --short HEAD");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(get("/api/version").body, versionReply("2.0.1 (" + first + ")"));

  // An empty commit moves HEAD while VERSION stays the same, so the next reply can differ only by
  // its revision.
  shell(git + "commit -q --allow-empty -m two");
  const std::string second = shell("cd '" + project.dir() + "' && git rev-parse --short HEAD");
  ASSERT_NE(second, first);
  EXPECT_EQ(get("/api/version").body, versionReply("2.0.1 (" + second + ")"));
}

}  // namespace

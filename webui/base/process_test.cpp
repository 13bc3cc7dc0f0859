#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& text, fs::perms perms) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

constexpr auto kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
constexpr auto kNoExec = fs::perms::owner_read | fs::perms::owner_write;

// A scratch tree, entered as the working directory, and a PATH of the test's
// choosing; both restored afterwards.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lookpath-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    oldCwd_ = fs::current_path();
    if (const char* p = getenv("PATH")) oldPath_ = p;
    writeFile(root_ / "noexec/prog", "#!/bin/sh\n", kNoExec);
    fs::create_directories(root_ / "isdir/prog");
    writeFile(root_ / "first/prog", "#!/bin/sh\n", kExec);
    writeFile(root_ / "second/prog", "#!/bin/sh\n", kExec);
    writeFile(root_ / "prog", "#!/bin/sh\n", kExec);  // in the working directory
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    if (oldPath_) {
      setenv("PATH", oldPath_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    fs::remove_all(root_);
  }
  std::string abs(const char* rel) const { return (root_ / rel).string(); }

  fs::path root_;
  fs::path oldCwd_;
  std::optional<std::string> oldPath_;
};

TEST_F(LookPathTest, SearchRules) {
  const std::string notFound = "exec: \"prog\": executable file not found in $PATH";
  const std::string relative = "exec: \"prog\": cannot run executable found relative to current directory";
  struct Case {
    std::string path;
    std::string wantPath;   // when found
    std::string wantError;  // otherwise
  };
  const Case cases[] = {
      {abs("noexec") + ":" + abs("isdir") + ":" + abs("first") + ":" + abs("second"), abs("first/prog"), ""},
      {abs("noexec") + ":" + abs("isdir"), "", notFound},
      {abs("first") + ":.", abs("first/prog"), ""},
      {":" + abs("first"), "", relative},
      {".:" + abs("first"), "", relative},
      {"first:" + abs("second"), "", relative},
      {abs("noexec") + "::" + abs("first"), "", relative},
      {abs("first/") + ":x", abs("first/prog"), ""},
      {"", "", notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    setenv("PATH", c.path.c_str(), 1);
    Result<std::string> got = proc::lookPath("prog");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, c.wantPath);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message, c.wantError);
      EXPECT_EQ(proc::startFailureCode("prog", got.error()).code,
                c.wantError == relative ? "relative-path" : "not-on-path");
    }
  }
  unsetenv("PATH");
  EXPECT_FALSE(proc::lookPath("prog").ok());
  // A name with a slash is a path, looked up nowhere and not even checked.
  EXPECT_EQ(*proc::lookPath("./missing"), "./missing");
  EXPECT_EQ(*proc::lookPath("first/prog"), "first/prog");
}

TEST_F(LookPathTest, StartFailuresNameThePathTried) {
  writeFile(root_ / "garbage",
            "\x7f"
            "ELF-not-really",
            kExec);
  setenv("PATH", oldPath_.value_or("/usr/bin:/bin").c_str(), 1);
  struct Case {
    std::string program;
    std::string want;
    std::string code;  // what a client is told instead of the text
  };
  const Case cases[] = {
      {"./missing", "fork/exec ./missing: no such file or directory", "missing"},
      {"noexec/prog", "fork/exec noexec/prog: permission denied", "not-executable"},
      {"./garbage", "fork/exec ./garbage: exec format error", "exec-format"},
      {"no-such-program-here", "exec: \"no-such-program-here\": executable file not found in $PATH", "not-on-path"},
  };
  for (const Case& c : cases) {
    proc::RunResult run = proc::run(c.program, {}, proc::Capture::Combined);
    EXPECT_FALSE(run.started) << c.program;
    EXPECT_EQ(run.failureText(), c.want);
    Result<pid_t> r = proc::spawn(c.program, {}, -1, -1);
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error().message, c.want);
    const proc::FailureCode code = proc::startFailureCode(c.program, r.error());
    EXPECT_EQ(code.code, c.code) << c.program;
    EXPECT_EQ(code.detail, c.program);
  }
}

TEST(ExitStatus, Describe) {
  struct Case {
    proc::ExitStatus status;
    std::string want;
  };
  const Case cases[] = {
      {{true, 0, 0, false}, "exit status 0"},
      {{true, 2, 0, false}, "exit status 2"},
      {{true, 255, 0, false}, "exit status 255"},
      {{false, 0, SIGHUP, false}, "signal: hangup"},
      {{false, 0, SIGINT, false}, "signal: interrupt"},
      {{false, 0, SIGABRT, true}, "signal: aborted (core dumped)"},
      {{false, 0, SIGKILL, false}, "signal: killed"},
      {{false, 0, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{false, 0, SIGUSR2, false}, "signal: user defined signal 2"},
      {{false, 0, SIGPIPE, false}, "signal: broken pipe"},
      {{false, 0, SIGTERM, false}, "signal: terminated"},
      {{false, 0, SIGRTMIN, false}, "signal: real-time signal 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.describe(), c.want);
}

TEST(ExitStatus, FailureCodes) {
  struct Case {
    proc::ExitStatus status;
    std::string code, detail;
  };
  const Case cases[] = {
      {{true, 3, 0, false}, "exit-status", "3"},
      {{false, 0, SIGKILL, false}, "killed", "killed"},
      {{false, 0, SIGSEGV, true}, "signal", "segmentation fault (core dumped)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.failureCode().code, c.code);
    EXPECT_EQ(c.status.failureCode().detail, c.detail);
  }
}

TEST(Run, CapturesAndReportsTheEnd) {
  const std::string script = "echo out; echo err >&2; echo out2; exit 3";
  proc::RunResult combined = proc::run("sh", {"-c", script}, proc::Capture::Combined);
  ASSERT_TRUE(combined.started) << combined.startError;
  EXPECT_EQ(combined.output, "out\nerr\nout2\n");
  EXPECT_EQ(combined.failureText(), "exit status 3");
  EXPECT_FALSE(combined.success());

  proc::RunResult stdoutOnly = proc::run("sh", {"-c", script}, proc::Capture::StdoutOnly);
  EXPECT_EQ(stdoutOnly.output, "out\nout2\n");

  proc::RunResult none = proc::run("sh", {"-c", script}, proc::Capture::None);
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.status.code, 3);

  proc::RunResult killed = proc::run("sh", {"-c", "kill -9 $$"}, proc::Capture::None);
  EXPECT_EQ(killed.failureText(), "signal: killed");

  EXPECT_TRUE(proc::run("true", {}, proc::Capture::None).success());
  // Every child was reaped.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Run, ChildSeesOnlyItsOwnWorld) {
  // argv[0] is the name as given, not the resolved path.
  EXPECT_EQ(proc::run("cat", {"/proc/self/cmdline"}, proc::Capture::StdoutOnly).output,
            std::string("cat\0/proc/self/cmdline\0", 23));
  // Standard input is the null device: cat ends at once.
  EXPECT_EQ(proc::run("readlink", {"/proc/self/fd/0"}, proc::Capture::StdoutOnly).output, "/dev/null\n");
  EXPECT_TRUE(proc::run("cat", {}, proc::Capture::None).success());

  // A descriptor of ours without close-on-exec does not reach the child.
  ASSERT_EQ(dup2(1, 100), 100);
  EXPECT_EQ(proc::run("sh", {"-c", "[ -e /proc/self/fd/100 ] && echo leaked || echo clean"},
                      proc::Capture::StdoutOnly)
                .output,
            "clean\n");
  close(100);

  // An ignored SIGPIPE in the server must not turn a consumer that quits
  // early into a producer that writes forever.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  proc::RunResult r = proc::run("sh", {"-c", "yes | head -n 1"}, proc::Capture::Combined);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.output, "y\n");
}

TEST(Run, ChildLeadsASessionOfItsOwn) {
  // Session id (field 6 of /proc/<pid>/stat) and process group (field 5)
  // both equal the child's own pid: no controlling terminal of ours can
  // reach it, and its group can be stopped as one.
  const proc::RunResult r =
      proc::run("sh", {"-c", "set -- $(cat /proc/$$/stat); echo \"$1 $5 $6\""}, proc::Capture::StdoutOnly);
  std::istringstream fields(r.output);
  long pid = 0, group = 0, session = 0;
  fields >> pid >> group >> session;
  EXPECT_GT(pid, 0) << r.output;
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
  EXPECT_NE(session, static_cast<long>(getsid(0)));
  // Opening the controlling terminal fails, whatever ours is.
  EXPECT_EQ(proc::run("sh", {"-c", "(: </dev/tty) 2>/dev/null && echo tty || echo none"}, proc::Capture::StdoutOnly)
                .output,
            "none\n");
}

TEST(Run, TimeLimitKillsTheChildAndWhatItStarted) {
  using namespace std::chrono;
  // A child that says something, starts a grandchild holding the pipe, and
  // hangs: all of it ends at the limit, and the output so far is kept.
  const auto start = steady_clock::now();
  const proc::RunResult hung = proc::run("sh", {"-c", "echo partial; sleep 30 & sleep 30"},
                                         proc::Capture::Combined, milliseconds(300));
  const auto took = steady_clock::now() - start;
  EXPECT_TRUE(hung.timedOut);
  EXPECT_EQ(hung.failureText(), "signal: killed");
  EXPECT_EQ(hung.output, "partial\n");
  EXPECT_LT(took, seconds(2)) << "the grandchild kept the pipe open";

  // A child that closes its output and goes on running is still stopped.
  const proc::RunResult closed =
      proc::run("sh", {"-c", "exec >&- 2>&-; sleep 30"}, proc::Capture::Combined, milliseconds(300));
  EXPECT_TRUE(closed.timedOut);
  EXPECT_EQ(closed.failureText(), "signal: killed");

  // Nothing collected: the limit still holds.
  const proc::RunResult quiet = proc::run("sleep", {"30"}, proc::Capture::None, milliseconds(200));
  EXPECT_TRUE(quiet.timedOut);
  EXPECT_EQ(quiet.failureText(), "signal: killed");

  // Children that end in time are not touched.
  const proc::RunResult fast = proc::run("sh", {"-c", "echo ok; exit 4"}, proc::Capture::Combined, seconds(5));
  EXPECT_FALSE(fast.timedOut);
  EXPECT_EQ(fast.output, "ok\n");
  EXPECT_EQ(fast.failureText(), "exit status 4");
  EXPECT_TRUE(proc::run("true", {}, proc::Capture::None, seconds(5)).success());
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Run, CollectedOutputKeepsItsFirst64KiB) {
  // 1 MiB of output: the child is read to its end (it is not left blocked on
  // a full pipe) and the first 64 KiB are kept.
  const proc::RunResult r =
      proc::run("sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' x; echo done >&2"}, proc::Capture::Combined);
  EXPECT_TRUE(r.success()) << r.failureText();
  EXPECT_EQ(r.output, std::string(proc::kCollectLimit, 'x'));
}

}  // namespace

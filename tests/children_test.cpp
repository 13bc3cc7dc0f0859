// Programs the server starts: none gets the operator's terminal, no board's
// ssh holds a request or the monitor for longer than the board limit, and no
// child's output fills the server's memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "harness/harness.hpp"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace {

TEST(Children, EveryChildRunsInASessionOfItsOwn) {
  Project p;
  // Prints pid, process group and session of itself (fields 1, 5, 6 of
  // /proc/<pid>/stat), and whether a terminal can be opened.
  const std::string report =
      "#!/bin/sh\nset -- $(cat /proc/$$/stat)\necho \"ids $1 $5 $6\"\n"
      "(: </dev/tty) 2>/dev/null && echo tty || echo no-tty\n";
  p.write("vantrel", report, 0755);
  p.stub("ssh", report + "exit 1\n");
  Server s(p);
  const auto expectOwnSession = [](const std::string& text) {
    const auto at = text.find("ids ");
    ASSERT_NE(at, std::string::npos) << text;
    std::istringstream in(text.substr(at + 4));
    long pid = 0, group = 0, session = 0;
    in >> pid >> group >> session;
    EXPECT_GT(pid, 0) << text;
    EXPECT_EQ(group, pid) << text;
    EXPECT_EQ(session, pid) << text;
    EXPECT_NE(text.find("no-tty"), std::string::npos) << text;
  };
  // A streamed child and an ssh for a board (interrupt, whose output the
  // reply carries).
  expectOwnSession(post("/api/run", R"({"cmd":["./vantrel"]})").body);
  const Response kill = post("/api/kill", R"({"host":"b1","user":"root"})");
  EXPECT_EQ(kill.status, 500);
  expectOwnSession(kill.body);
}

// An ssh that connects, says something, and then hangs; its sleeping part
// notes its pid so the test can tell that it ended too.
constexpr std::string_view kHungSsh =
    "#!/bin/sh\n"
    "prev=; for a in \"$@\"; do [ \"$prev\" = -- ] && dest=$a; prev=$a; done\n"
    "echo \"partial output of $dest\"\n"
    "sleep 300 &\n"
    "echo $! >> \"$(dirname \"$0\")/../../../sleepers\"\n"
    "wait\n";

bool processGone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  const auto close = all.rfind(')');
  return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
}

TEST(Children, AHungBoardCostsThirtySecondsAndNoMore) {
  Project p;
  p.stub("ssh", kHungSsh);
  p.write("devices.json", R"([{"host":"hung","user":"root"}])");
  const auto start = Clock::now();
  Server s(p);
  const std::string board = R"({"host":"hung","user":"root"})";
  // The monitor probes the board at start; the three endpoints at once.
  auto check = std::async(std::launch::async, [&] { return post("/api/devices/check", board); });
  auto kill = std::async(std::launch::async, [&] { return post("/api/kill", board); });
  auto reboot = std::async(std::launch::async, [&] { return post("/api/devices/reboot", board); });

  const Response c = check.get();
  const Response k = kill.get();
  const Response r = reboot.get();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(60));

  // Reported as any failed ssh: the end description and the output so far.
  EXPECT_EQ(c.status, 200) << c.raw;
  EXPECT_EQ(c.body,
            "{\"error\":\"signal: killed: partial output of root@hung\\n\","
            "\"status\":\"offline\",\"tx_status\":\"unknown\"}\n");
  EXPECT_EQ(k.status, 500) << k.raw;
  EXPECT_EQ(k.body, "Failed to interrupt: signal: killed\nOutput: partial output of root@hung\n\n");
  EXPECT_EQ(k.header("X-Failure-Code"), "timeout");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "Reboot command sent");
  EXPECT_TRUE(waitFor([&] {
    return s.err().find("Reboot command sent to root@hung. Note: SSH might disconnect: signal: killed") !=
           std::string::npos;
  })) << s.err();

  // The monitor's cycle ended and wrote the board back as offline.
  EXPECT_TRUE(waitFor([&] { return p.read("devices.json").find("\"offline\"") != std::string::npos; },
                      std::chrono::seconds(20)))
      << p.read("devices.json");

  // Nothing of the four ssh runs is left: neither ssh nor what it started.
  EXPECT_TRUE(waitFor([&] { return s.children().empty(); }));
  std::istringstream sleepers(p.read("sleepers"));
  int count = 0;
  for (std::string pid; sleepers >> pid; ++count) {
    EXPECT_TRUE(waitFor([&] { return processGone(pid); })) << pid;
  }
  EXPECT_GE(count, 4);
}

TEST(Children, CollectedOutputIsBounded) {
  Project p;
  // 4 MiB of output from a failing ssh: the reply carries the first 64 KiB.
  p.stub("ssh", "#!/bin/sh\nhead -c 4194304 /dev/zero | tr '\\0' x\nexit 255\n");
  Server s(p);
  const Response k = post("/api/kill", R"({"host":"b","user":"root"})");
  EXPECT_EQ(k.status, 500);
  const std::string prefix = "Failed to interrupt: exit status 255\nOutput: ";
  ASSERT_TRUE(k.body.starts_with(prefix)) << k.body.substr(0, 200);
  EXPECT_EQ(k.body.size(), prefix.size() + 64 * 1024 + 1);
  const Response c = post("/api/devices/check", R"({"host":"b","user":"root"})");
  EXPECT_EQ(c.status, 200);
  EXPECT_LT(c.body.size(), 70u * 1024);
}

}  // namespace

// The fleet endpoints against a real OpenSSH server: the board is sshd on
// loopback, run by demo/boardkit in PID and mount namespaces of its own, and
// the server's "ssh" is the real client with a test configuration, so the
// exact argument vectors travel the real way. The transmitter register is a
// file, never the host's /dev/mem.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "harness/harness.hpp"

using harness::post;
using harness::Project;
using harness::Response;
using harness::Server;
using harness::waitFor;

namespace {

constexpr int kBoardPort = 2222;
const std::string kKit = std::string(WEBUI_SOURCE_DIR) + "/demo/boardkit/boardkit";
const std::string kBoard = "{\"host\":\"127.0.0.1\",\"user\":\"root\"}";
// Loopback, but nothing listens there.
const std::string kNoBoard = "{\"host\":\"127.0.0.2\",\"user\":\"root\"}";

bool portOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class RealSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = project_.path("board");
    ASSERT_EQ(sh(kKit + " setup " + board_ + " " + std::to_string(kBoardPort)), 0);
    project_.stub("ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + board_ + "/ssh_config \"$@\"\n");
    sshd_ = ::fork();
    ASSERT_GE(sshd_, 0);
    if (sshd_ == 0) {
      const int log = ::open((board_ + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 2);
      ::execl(kKit.c_str(), kKit.c_str(), "serve", board_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(waitFor([] { return portOpen(kBoardPort); })) << project_.read("board/sshd.log");
    server_ = std::make_unique<Server>(project_);
  }

  void TearDown() override {
    server_.reset();
    if (sshd_ > 0) {
      // The kit's unshare takes the board's whole PID namespace with it.
      ::kill(sshd_, SIGKILL);
      ::waitpid(sshd_, nullptr, 0);
    }
  }

  static int sh(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Runs a command on the board through the real client.
  int onBoard(const std::string& command) const {
    return sh("/usr/bin/ssh -F " + board_ + "/ssh_config root@127.0.0.1 '" + command + "'");
  }
  void setRegister(const char* hex) const { ASSERT_EQ(sh(kKit + " register " + board_ + " " + hex), 0); }
  std::string check(const std::string& body) const {
    const Response r = post("/api/devices/check", body);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body;
  }

  Project project_;
  std::string board_;
  pid_t sshd_ = -1;
  std::unique_ptr<Server> server_;
};

TEST_F(RealSSH, ProbeReadsProcessAndRegister) {
  struct Case {
    const char* reg;
    const char* tx;
  };
  // Bit 4 or 5 with bit 7 clear is transmitting.
  const Case cases[] = {{"0", "idle"},  {"10", "transmitting"}, {"20", "transmitting"},
                        {"b0", "idle"}, {"80", "idle"},         {"ffffff3f", "transmitting"}};
  for (const Case& c : cases) {
    setRegister(c.reg);
    EXPECT_EQ(check(kBoard), std::string("{\"status\":\"standby\",\"tx_status\":\"") + c.tx + "\"}\n")
        << c.reg;
  }
  ASSERT_EQ(onBoard("start-vantrel"), 0);
  setRegister("10");
  EXPECT_EQ(check(kBoard), "{\"status\":\"active\",\"tx_status\":\"transmitting\"}\n");
  // A board whose register cannot be read is not a failure.
  ::unlink((board_ + "/mem").c_str());
  EXPECT_EQ(check(kBoard), "{\"status\":\"active\",\"tx_status\":\"unknown\"}\n");
}

TEST_F(RealSSH, UnreachableBoardIsOfflineWithSSHsMessage) {
  static const std::regex offline(
      R"(\{"error":"exit status 255: ssh: connect to host 127\.0\.0\.2 port \d+: Connection refused(\\r)?\\n",)"
      R"("status":"offline","tx_status":"unknown"\}\n)");
  const std::string body = check(kNoBoard);
  EXPECT_TRUE(std::regex_match(body, offline)) << body;

  const Response r = post("/api/kill", kNoBoard);
  EXPECT_EQ(r.status, 500);
  static const std::regex failed(
      R"(Failed to interrupt: exit status 255\nOutput: ssh: connect to host 127\.0\.0\.2 port \d+: Connection refused\r?\n\n)");
  EXPECT_TRUE(std::regex_match(r.body, failed)) << r.body;
}

TEST_F(RealSSH, KillInterruptsTheRunningProgram) {
  ASSERT_EQ(onBoard("start-vantrel"), 0);
  ASSERT_EQ(onBoard("pgrep -x vantrel >/dev/null"), 0);
  Response r = post("/api/kill", kBoard);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "Successfully sent SIGINT to remote vantrel process");
  EXPECT_TRUE(waitFor([&] { return onBoard("! pgrep -x vantrel >/dev/null") == 0; }));

  r = post("/api/kill", kBoard);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to interrupt: exit status 1\nOutput: vantrel: no process found\n\n");
  EXPECT_EQ(r.header("X-Failure-Code"), "nothing-running");
}

TEST_F(RealSSH, RebootThatDropsTheConnectionIsLoggedAndAnswered) {
  const Response r = post("/api/devices/reboot", kBoard);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Reboot command sent");
  // The board ran the command, and the connection went down under ssh.
  EXPECT_EQ(project_.read("board/reboots"), "reboot\n");
  static const std::regex line(
      R"((.*\n)?\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Reboot command sent to root@127\.0\.0\.1\. Note: SSH might disconnect: exit status 255\n)");
  EXPECT_TRUE(std::regex_match(server_->err(), line)) << server_->err();
}

TEST_F(RealSSH, MonitorRecordsBothBoards) {
  server_.reset();
  ASSERT_EQ(onBoard("start-vantrel"), 0);
  setRegister("30");
  project_.write("devices.json", "[" + kBoard + "," + kNoBoard + "]");
  server_ = std::make_unique<Server>(project_);
  ASSERT_TRUE(waitFor([&] {
    const std::string list = project_.read("devices.json");
    return list.find("offline") != std::string::npos;
  }));
  static const std::regex want(
      R"(\[\n  \{\n    "host": "127\.0\.0\.1",\n    "last_checked": "[-0-9: ]{19}",\n    "status": "active",\n)"
      R"(    "tx_status": "transmitting",\n    "user": "root"\n  \},\n)"
      R"(  \{\n    "host": "127\.0\.0\.2",\n    "last_checked": "[-0-9: ]{19}",\n    "status": "offline",\n)"
      R"(    "tx_status": "unknown",\n    "user": "root"\n  \}\n\])");
  const std::string list = project_.read("devices.json");
  EXPECT_TRUE(std::regex_match(list, want)) << list;
}

std::string sourceFile(const std::string& rel) {
  std::ifstream in(std::string(WEBUI_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The deploy request carries only the host; the project's Makefile and
// deploy script take the user from the board list, and the real sshd shows
// who logged in.
TEST_F(RealSSH, DeployLogsInAsTheUserTheBoardListGives) {
  project_.write("Makefile", sourceFile("Makefile"));
  project_.write("scripts/deploy", sourceFile("scripts/deploy"), 0755);
  project_.write("demo/vantrel", sourceFile("demo/vantrel"), 0755);
  // The board's sshd has no SFTP subsystem, so scp speaks its old protocol.
  project_.stub("scp", "#!/bin/sh\nexec /usr/bin/scp -O -F " + board_ + "/ssh_config \"$@\"\n");
  const std::string deploy = "/api/deploy?host=127.0.0.1";

  // The board refuses "nobody" (no key it may read, no shell), and its
  // sshd's log shows that it was nobody who tried.
  project_.write("devices.json", "[{\"host\":\"127.0.0.1\",\"user\":\"nobody\"}]");
  Response r = post(deploy, "");
  EXPECT_NE(r.body.find("Using the SSH user nobody that devices.json gives for 127.0.0.1"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("connecting to nobody@127.0.0.1 failed"), std::string::npos) << r.body;
  static const std::regex asNobody(R"([\s\S]*(publickey for|authenticating user) nobody [\s\S]*)");
  EXPECT_TRUE(std::regex_match(project_.read("board/sshd.log"), asNobody)) << project_.read("board/sshd.log");

  project_.write("devices.json", "[{\"host\":\"127.0.0.1\",\"user\":\"root\"}]");
  r = post(deploy, "");
  EXPECT_NE(r.body.find("==> Done: root@127.0.0.1:vantrel/vantrel"), std::string::npos) << r.body;
  EXPECT_EQ(onBoard("test -x vantrel/vantrel"), 0);
}

}  // namespace

#include "fleet/monitor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "base/fsutil.hpp"

namespace {

// A list the operator made read-only: the cycle's write-back cannot store
// it, which the log must say, and the file stays as it was. Permissions do
// not stop root, so the cycle runs in a child that drops to an unprivileged
// user; its exit status carries the outcome.
TEST(MonitorCycle, AWriteBackThatFailsIsLoggedAndTheListKept) {
  char tmpl[] = "/tmp/monitor-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string list = dir + "/devices.json";
  const std::string log = dir + "/stderr";
  // No host: nothing to probe, so no ssh runs, yet the write-back happens.
  const std::string content = "[{\"name\":\"bench\"}]";
  ASSERT_FALSE(failed(writeFileAtomic(list, content, 0444)));
  ASSERT_EQ(::chmod(list.c_str(), 0444), 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(3);
    DeviceStore store(list);
    monitorCycle(store);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Background Monitor Error: could not write devices.json: )"
      "open " +
      list + R"(: permission denied\n)");
  const std::string logged = readFile(log).value();
  EXPECT_TRUE(std::regex_match(logged, line)) << logged;
  EXPECT_EQ(readFile(list).value(), content);
  EXPECT_FALSE(failed(removeAll(dir)));
}

}  // namespace

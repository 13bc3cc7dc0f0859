#include "fleet/monitor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/json.hpp"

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

namespace {

// A project directory with a board list and an ssh stub first on PATH.
// rp-on* boards answer active and transmitting, every other board refuses
// the connection; each probe takes `delay` seconds.
class StubFleet {
 public:
  StubFleet(const std::string& list, const std::string& delay) {
    char tmpl[] = "/tmp/monitor-fleet-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string script =
        "#!/bin/sh\nsleep " + delay +
        "\ncase \"$*\" in *@rp-on*) echo __RP_VANTREL_ACTIVE__; echo __RP_TX_ACTIVE__; exit 0;; esac\n"
        "echo 'ssh: connect to host port 22: Connection refused' >&2; exit 255\n";
    EXPECT_FALSE(failed(writeFileAtomic(dir_ + "/ssh", script, 0755)));
    EXPECT_FALSE(failed(writeFileAtomic(list_(), list)));
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  ~StubFleet() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    removeAll(dir_);
  }
  std::string list_() const { return dir_ + "/devices.json"; }

 private:
  std::string dir_;
  std::string oldPath_;
};

struct Event {
  std::string kind;
  json::Value data;
};

CycleOptions recording(std::vector<Event>& events, std::mutex& mutex, int parallel) {
  return CycleOptions{.parallel = parallel,
                      .publish = [&events, &mutex](std::string_view kind, std::string_view data) {
                        const std::lock_guard lock(mutex);
                        events.push_back({std::string(kind), json::parseDocument(data).value()});
                      }};
}

std::string text(const json::Value& object, const char* key) {
  const json::Value* v = json::findField(object.asObject(), key);
  return v && v->isString() ? v->asString() : "";
}

TEST(MonitorEvents, EachProbePublishesWhatTheListGetsAndTheCycleIsBracketed) {
  StubFleet fleet(R"([{"host":"rp-on","user":"root"},{"label":"no address"},{"host":"rp-off","user":"pi"}])",
                  "0");
  DeviceStore store(fleet.list_());
  std::vector<Event> events;
  std::mutex mutex;
  const CycleRecord cycle = monitorCycle(store, recording(events, mutex, 1));
  EXPECT_EQ(cycle.boards, 2);

  ASSERT_EQ(events.size(), 4u);
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_EQ(events[0].kind, "cycle");
  EXPECT_EQ(text(events[0].data, "phase"), "start");
  EXPECT_EQ(events[3].kind, "cycle");
  EXPECT_EQ(text(events[3].data, "phase"), "end");
  EXPECT_EQ(json::findField(events[3].data.asObject(), "boards")->asNumber(), 2);
  EXPECT_TRUE(std::regex_match(text(events[3].data, "started"), utc));

  const json::Value list = parseDeviceList(readFile(fleet.list_()).value()).value();
  struct Want {
    std::size_t event, entry;
    const char *host, *user, *status, *tx;
    bool error;
  };
  const Want wants[] = {
      {1, 0, "rp-on", "root", "active", "transmitting", false},
      {2, 2, "rp-off", "pi", "offline", "unknown", true},
  };
  for (const Want& w : wants) {
    const Event& e = events[w.event];
    const json::Value& entry = list.asArray()[w.entry];
    EXPECT_EQ(e.kind, "board");
    EXPECT_EQ(text(e.data, "host"), w.host);
    EXPECT_EQ(text(e.data, "user"), w.user);
    EXPECT_EQ(text(e.data, "status"), w.status);
    EXPECT_EQ(text(e.data, "tx_status"), w.tx);
    EXPECT_EQ(text(e.data, "source"), "monitor");
    // The same texts as the list, the time stamp included.
    EXPECT_EQ(text(e.data, "status"), text(entry, "status"));
    EXPECT_EQ(text(e.data, "tx_status"), text(entry, "tx_status"));
    EXPECT_EQ(text(e.data, "last_checked"), text(entry, "last_checked"));
    EXPECT_TRUE(std::regex_match(text(e.data, "time"), utc));
    EXPECT_GE(json::findField(e.data.asObject(), "seconds")->asNumber(), 0);
    EXPECT_EQ(text(e.data, "error").find("Connection refused") != std::string::npos, w.error) << w.host;
  }
}

// Up to N boards at once: the cycle takes a quarter of the time, and the
// list comes out as the one-at-a-time cycle writes it.
TEST(MonitorEvents, ParallelProbesMergeTheSameInAFractionOfTheTime) {
  std::string list = "[";
  for (int i = 0; i < 8; ++i) {
    if (i > 0) list += ",";
    list += R"({"host":"rp-)" + std::string(i % 2 ? "on" : "off") + std::to_string(i) +
            R"(","user":"root","n":)" + std::to_string(i) + "}";
  }
  list += R"(,{"label":"no address"}])";
  const std::regex stamp(R"("last_checked": "[^"]*")");
  std::string written[2];
  double seconds[2];
  const int parallel[2] = {1, 4};
  for (int run = 0; run < 2; ++run) {
    StubFleet fleet(list, "0.5");
    DeviceStore store(fleet.list_());
    std::vector<Event> events;
    std::mutex mutex;
    const CycleRecord cycle = monitorCycle(store, recording(events, mutex, parallel[run]));
    EXPECT_EQ(cycle.boards, 8);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "board"; }),
              8);
    seconds[run] = cycle.seconds;
    written[run] = std::regex_replace(readFile(fleet.list_()).value(), stamp, "\"last_checked\": \"T\"");
  }
  EXPECT_EQ(written[1], written[0]);
  EXPECT_NE(written[0].find("\"status\": \"active\""), std::string::npos);
  EXPECT_GE(seconds[0], 4.0);
  // Two rounds of four; never more than four at once.
  EXPECT_GE(seconds[1], 1.0);
  EXPECT_LT(seconds[1], 3.0);
}

}  // namespace

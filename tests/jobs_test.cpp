// Black-box tests of the jobs the server keeps: runs that outlive their
// client, the one event stream for all jobs, stop, history and the bound on
// running jobs. Real children (small ./vantrel scripts), real HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <csignal>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "harness/event_stream.hpp"
#include "harness/harness.hpp"

namespace {

// True while a process named `name` runs in process group `group`.
bool runsInGroup(const std::string& name, int group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid pgrp ...
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0, pgrp = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (stat.compare(open + 1, close - open - 1, name) == 0 && pgrp == group) return true;
  }
  return false;
}

using namespace std::chrono_literals;
using harness::Connection;
using harness::Response;

using harness::Event;
using harness::postRequest;
using harness::runBody;

json::Value parse(std::string_view text) {
  Result<json::Value> v = json::parseDocument(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

const json::Value& member(const json::Value& o, const char* key) {
  static const json::Value none;
  if (!o.isObject()) return none;
  auto it = o.asObject().find(key);
  return it == o.asObject().end() ? none : it->second;
}

std::string text(const json::Value& o, const char* key) {
  const json::Value& v = member(o, key);
  return v.isString() ? v.asString() : "";
}

int number(const json::Value& o, const char* key) {
  const json::Value& v = member(o, key);
  return v.isNumber() ? static_cast<int>(v.asNumber()) : -1;
}

json::Value jobs() {
  const Response r = harness::get("/api/jobs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  return parse(r.body);
}

json::Value job(int id) {
  const json::Value list = jobs();
  if (list.isArray()) {
    for (const json::Value& j : list.asArray()) {
      if (number(j, "id") == id) return j;
    }
  }
  ADD_FAILURE() << "no job " << id;
  return {};
}

bool ended(int id) { return text(job(id), "state") == "ended"; }

struct EventClient : harness::EventStream {
  explicit EventClient(std::optional<std::uint64_t> lastEventId = std::nullopt)
      : EventStream("/api/jobs/events", lastEventId) {}
};

class JobsTest : public ::testing::Test {
 protected:
  void vantrel(std::string_view script) {
    project_.write("vantrel", "#!/bin/sh\n" + std::string(script), 0755);
  }
  // Starts a run and leaves after the head and `lines` events; the job id.
  int startRun(const std::string& cmdJson = R"(["./vantrel"])", int events = 1) {
    Connection c;
    c.send(postRequest("/api/run", runBody(cmdJson)));
    const Response head = c.readHead();
    EXPECT_EQ(head.status, 200) << head.raw;
    for (int i = 0; i < events; ++i) EXPECT_TRUE(c.readChunk(5s).has_value());
    return std::stoi("0" + head.header("X-Job-Id"));
  }

  void SetUp() override { server_.emplace(project_); }

  harness::Project project_;
  std::optional<harness::Server> server_;
};

TEST_F(JobsTest, JobOutlivesItsClientAndIsFollowedOnTheJobStream) {
  vantrel("echo one\nwhile [ ! -e go ]; do sleep 0.02; done\nprintf 'two\\r\\nbad\\377\\n'\nexit 3\n");
  const int id = startRun(R"(["./vantrel","--duration","5"])", 2);  // echo and "one", then gone
  ASSERT_GT(id, 0);

  const json::Value running = job(id);
  EXPECT_EQ(text(running, "kind"), "run");
  EXPECT_EQ(json::write(member(running, "argv")), R"(["./vantrel","--duration","5"])");
  EXPECT_EQ(text(running, "state"), "running");
  EXPECT_TRUE(member(running, "ended").isNull());

  // A fresh subscriber gets the running job's start and kept lines first.
  EventClient events;
  EXPECT_EQ(events.head.status, 200);
  EXPECT_EQ(events.head.header("Content-Type"), "text/event-stream");
  std::vector<Event> got = events.until([](const Event& e) { return text(e.data, "text") == "one"; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "start");
  EXPECT_EQ(number(got[0].data, "id"), id);
  EXPECT_EQ(got[1].type, "line");
  EXPECT_EQ(number(got[1].data, "job"), id);
  EXPECT_LT(got[0].id, got[1].id);

  project_.write("go", "");
  got = events.until([](const Event& e) { return e.type == "end"; });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(text(got[0].data, "text"), "two");
  EXPECT_EQ(text(got[1].data, "text"), "bad\xEF\xBF\xBD");  // JSON carries text: invalid bytes become U+FFFD
  EXPECT_EQ(text(got[2].data, "end"), "Process finished with error: exit status 3");
  EXPECT_EQ(member(got[2].data, "ok"), json::Value(false));

  const json::Value done = job(id);
  EXPECT_EQ(text(done, "state"), "ended");
  EXPECT_EQ(text(done, "end"), "Process finished with error: exit status 3");
  // Beside the text, what the front end explains it by.
  EXPECT_EQ(text(done, "end_code"), "exit-status");
  EXPECT_EQ(text(done, "end_detail"), "3");
  EXPECT_EQ(number(done, "lines"), 3);
  // The log keeps the bytes as the child wrote them.
  const Response log = harness::get("/api/jobs/" + std::to_string(id) + "/log");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(log.body, "> [./vantrel --duration 5]\none\ntwo\nbad\377\nProcess finished with error: exit status 3\n");
  EXPECT_TRUE(harness::waitFor([&] { return server_->children().empty(); }, 5s));
}

TEST(JobsStreams, RunAndDeployStreamsAreUnchangedAndNameTheirJob) {
  harness::Project project;
  project.write("vantrel", "#!/bin/sh\necho hi\n", 0755);
  project.stub("make", "#!/bin/sh\necho \"make $*\"\n");
  harness::Server server(project);
  const Response run = harness::post("/api/run", runBody(R"(["./vantrel"])"));
  EXPECT_EQ(run.body, "data: > [./vantrel]\n\ndata: hi\n\ndata: Process finished successfully\n\n");
  const Response deploy = harness::post("/api/deploy?host=rp-1", "");
  EXPECT_EQ(deploy.body,
            "data: > make deploy RP_HOST_NAME=rp-1\n\ndata: make deploy RP_HOST_NAME=rp-1\n\n"
            "data: Process finished successfully\n\n");
  const int runId = std::stoi("0" + run.header("X-Job-Id"));
  const int deployId = std::stoi("0" + deploy.header("X-Job-Id"));
  EXPECT_GT(deployId, runId);
  const json::Value list = jobs();
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.asArray().size(), 2u);
  // Newest first.
  EXPECT_EQ(number(list.asArray()[0], "id"), deployId);
  EXPECT_EQ(text(list.asArray()[0], "kind"), "deploy");
  EXPECT_EQ(json::write(member(list.asArray()[0], "argv")), R"(["make","deploy","RP_HOST_NAME=rp-1"])");
  EXPECT_EQ(text(list.asArray()[1], "end"), "Process finished successfully");
  EXPECT_EQ(text(list.asArray()[1], "end_code"), "ok");
  // How many lines a console keeps is the server's to say.
  EXPECT_EQ(number(list.asArray()[1], "console_lines"), 10000);

  // A start failure is a job that ends at once with the stream's last event.
  std::remove(project.path("vantrel").c_str());
  const Response failed = harness::post("/api/run", runBody(R"(["./vantrel"])"));
  const int failedId = std::stoi("0" + failed.header("X-Job-Id"));
  EXPECT_EQ(text(job(failedId), "end"), "Failed to start command: fork/exec ./vantrel: no such file or directory");
  EXPECT_EQ(text(job(failedId), "end_code"), "missing");
  EXPECT_EQ(text(job(failedId), "end_detail"), "./vantrel");
}

TEST_F(JobsTest, LastEventIdResumesWithoutLossOrRepeat) {
  vantrel("seq 1 300\nwhile [ ! -e go ]; do sleep 0.02; done\nseq 301 2500\n");
  const int id = startRun();
  std::uint64_t resumeAfter = 0;
  {
    EventClient first;
    std::vector<Event> got = first.until([](const Event& e) { return text(e.data, "text") == "150"; });
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(text(got.back().data, "text"), "150");
    resumeAfter = got.back().id;
  }  // gone; the rest of the output comes while nobody listens
  project_.write("go", "");
  ASSERT_TRUE(harness::waitFor([&] { return ended(id); }));

  EventClient again(resumeAfter);
  std::vector<Event> rest = again.until([](const Event& e) { return e.type == "end"; });
  ASSERT_EQ(rest.size(), 2351u);
  std::uint64_t last = resumeAfter;
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    ASSERT_EQ(text(rest[i].data, "text"), std::to_string(151 + i));
    ASSERT_GT(rest[i].id, last);
    last = rest[i].id;
  }
  EXPECT_EQ(rest.back().type, "end");

  // A fresh subscriber is not flooded with an ended job's lines: it gets the
  // start and the end.
  EventClient fresh;
  std::vector<Event> summary = fresh.until([](const Event& e) { return e.type == "end"; });
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0].type, "start");
  EXPECT_EQ(number(summary[1].data, "lines"), 2500);
}

// A reader that comes back after more lines went by than the job keeps in
// memory finds a gap in the line numbers of the stream; the job's log serves
// the missing range, so the reader ends with every line, once and in order.
TEST_F(JobsTest, AReaderFarBehindCatchesUpFromTheLog) {
  const int total = 50000;
  // Lines long enough that the gap takes more than one reply of the log.
  vantrel("seq 1 100\nwhile [ ! -e go ]; do sleep 0.02; done\n"
          "awk 'BEGIN { for (i = 101; i <= " + std::to_string(total) +
          "; i++) printf \"line %d %0150d\\n\", i, i }'\n"
          "while [ ! -e end ]; do sleep 0.02; done\n");
  auto textOf = [](int n) {
    if (n <= 100) return std::to_string(n);
    std::string digits = std::to_string(n);
    return "line " + digits + " " + std::string(150 - digits.size(), '0') + digits;
  };
  const int id = startRun();
  const std::string logPath = "/api/jobs/" + std::to_string(id) + "/log";
  std::uint64_t resumeAfter = 0;
  {
    EventClient first;
    std::vector<Event> got = first.until([](const Event& e) { return text(e.data, "text") == "100"; });
    ASSERT_FALSE(got.empty());
    resumeAfter = got.back().id;
  }
  project_.write("go", "");
  ASSERT_TRUE(harness::waitFor([&] { return number(job(id), "lines") == total; }, 60s));

  EventClient again(resumeAfter);
  int next = 101;
  int replies = 0;
  while (next <= total) {
    std::optional<Event> e = again.next();
    ASSERT_TRUE(e.has_value()) << "stream ended at line " << next;
    ASSERT_EQ(e->type, "line");
    const int n = number(e->data, "n");
    while (next < n) {
      const Response r = harness::get(logPath + "?from=" + std::to_string(next) + "&to=" + std::to_string(n - 1));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.header("X-Log-Growing"), "1");  // it still runs
      EXPECT_EQ(r.header("X-Log-Lines"), std::to_string(total));
      ++replies;
      std::size_t pos = 0;
      for (std::size_t nl; (nl = r.body.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        ASSERT_EQ(r.body.substr(pos, nl - pos), textOf(next)) << "from the log";
        ++next;
      }
      ASSERT_EQ(pos, r.body.size());
      ASSERT_LE(next, n) << "the log gave more than was asked";
    }
    ASSERT_EQ(n, next);
    ASSERT_EQ(text(e->data, "text"), textOf(n));
    ++next;
  }
  EXPECT_GE(replies, 2);  // the gap was wider than one reply

  project_.write("end", "");
  std::vector<Event> rest = again.until([](const Event& e) { return e.type == "end"; });
  ASSERT_EQ(rest.size(), 1u);
  // Ended: nothing more will come, and a range past the end is empty.
  const Response past = harness::get(logPath + "?from=" + std::to_string(total));
  EXPECT_EQ(past.status, 200);
  EXPECT_EQ(past.body, textOf(total) + "\n");
  EXPECT_EQ(past.header("X-Log-Growing"), "0");
  EXPECT_EQ(harness::get(logPath + "?from=" + std::to_string(total + 1)).body, "");

  for (const char* bad : {"?from=0&to=5", "?from=9&to=3", "?from=x", "?to=5", "?from=1&to="}) {
    const Response r = harness::get(logPath + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << bad;
  }
}

// Jobs that print at once, followed by one reader that keeps up and one
// that reads nothing until they have ended, so that its socket fills and
// the rest waits in the server: each gets every line of every job once, in
// order, under numbers that only grow.
TEST_F(JobsTest, JobsPrintingAtOnceReachEveryReaderWholeAndInOrder) {
  constexpr int kJobs = 8;
  constexpr int kLines = 2000;
  vantrel("while [ ! -e go ]; do sleep 0.02; done\n"
          "awk 'BEGIN { for (i = 1; i <= " + std::to_string(kLines) + "; i++) printf \"%d %0200d\\n\", i, i }'\n");
  auto textOf = [](int n) {
    const std::string digits = std::to_string(n);
    return digits + " " + std::string(200 - digits.size(), '0') + digits;
  };
  EventClient eager;
  EventClient late;
  std::set<int> ids;
  for (int i = 0; i < kJobs; ++i) ids.insert(startRun());
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kJobs));
  project_.write("go", "");

  auto readAll = [&](EventClient& reader) {
    std::map<int, int> next;  // job -> the line number it must send next
    for (int id : ids) next[id] = 1;
    std::uint64_t lastId = 0;
    int ends = 0;
    while (ends < kJobs) {
      std::optional<Event> e = reader.next();
      ASSERT_TRUE(e.has_value()) << ends << " jobs ended";
      ASSERT_GT(e->id, lastId);
      lastId = e->id;
      if (e->type == "end") {
        const int id = number(e->data, "id");
        EXPECT_EQ(next[id], kLines + 1) << "job " << id;
        ++ends;
      } else if (e->type == "line") {
        const int id = number(e->data, "job");
        if (!ids.contains(id)) continue;
        ASSERT_EQ(number(e->data, "n"), next[id]) << "job " << id;
        ASSERT_EQ(text(e->data, "text"), textOf(next[id])) << "job " << id;
        ++next[id];
      }
    }
  };
  readAll(eager);
  for (int id : ids) ASSERT_TRUE(harness::waitFor([&] { return ended(id); }));
  readAll(late);
}

TEST_F(JobsTest, ASubscriberThatLeftIsLetGo) {
  // One request first, so that whatever the server opens once and keeps is
  // in the baseline.
  jobs();
  const int fdsBefore = server_->openFdCount();
  for (int i = 0; i < 3; ++i) {
    EventClient gone;
    EXPECT_EQ(gone.head.status, 200);
  }
  // A quiet stream finds out by its keep-alive comments, one each 15 s: the
  // first into a closed connection may still succeed, the second fails.
  EXPECT_TRUE(harness::waitFor([&] { return server_->openFdCount() <= fdsBefore; }, 40s))
      << server_->openFdCount() << " open, " << fdsBefore << " before";
}

TEST_F(JobsTest, StopEscalatesUntilTheChildEnds) {
  // The argument picks what the child ignores; `exec` keeps one process, and
  // ignored signals stay ignored across it.
  vantrel(
      "case \"$1\" in int) trap '' INT;; both) trap '' INT TERM;; esac\n"
      "echo ready\nexec sleep 60\n");
  struct Case {
    const char* arg;
    const char* signal;
    const char* end;
    std::chrono::seconds atLeast;
  };
  const Case cases[] = {
      {"none", "SIGINT", "Process finished with error: signal: interrupt", 0s},
      {"int", "SIGTERM", "Process finished with error: signal: terminated", 5s},
      {"both", "SIGKILL", "Process finished with error: signal: killed", 10s},
  };
  // One client stays on each run's own stream, which must end as always.
  std::vector<std::unique_ptr<Connection>> streams;
  std::vector<int> ids;
  for (const Case& c : cases) {
    streams.push_back(std::make_unique<Connection>());
    streams.back()->send(postRequest("/api/run", runBody(std::string(R"(["./vantrel",")") + c.arg + "\"]")));
    const Response head = streams.back()->readHead();
    ids.push_back(std::stoi("0" + head.header("X-Job-Id")));
    streams.back()->readChunk(5s);
    EXPECT_EQ(streams.back()->readChunk(5s).value_or(""), "data: ready\n\n");
  }
  std::vector<std::future<Response>> stops;
  const auto start = std::chrono::steady_clock::now();
  for (int id : ids) {
    stops.push_back(std::async(std::launch::async, [id] {
      return harness::post("/api/jobs/" + std::to_string(id) + "/stop", "");
    }));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.arg);
    const Response r = stops[i].get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value reply = parse(r.body);
    EXPECT_EQ(text(reply, "signal"), c.signal);
    EXPECT_EQ(text(reply, "end"), c.end);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.atLeast + 4s);
    EXPECT_EQ(streams[i]->readChunk(5s).value_or(""), "data: " + std::string(c.end) + "\n\n");
    const json::Value j = job(ids[i]);
    EXPECT_EQ(text(j, "stopped_by"), c.signal);
    EXPECT_EQ(text(j, "end"), c.end);
  }
  // Stopping what has ended, or what never was.
  const Response again = harness::post("/api/jobs/" + std::to_string(ids[0]) + "/stop", "");
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(text(parse(again.body), "error").find("already ended"), std::string::npos);
  EXPECT_EQ(harness::post("/api/jobs/999/stop", "").status, 404);
  EXPECT_TRUE(server_->children().empty());
}

TEST_F(JobsTest, StopReachesWhatTheChildStarted) {
  // As make does: the child waits for a program of its own, which holds the
  // output pipe. Stop signals the process group, so both end at SIGINT.
  vantrel("echo \"group $(cut -d' ' -f5 /proc/$$/stat) $$\"\nsleep 60\necho after\n");
  Connection c;
  c.send(postRequest("/api/run", runBody(R"(["./vantrel"])")));
  const int id = std::stoi("0" + c.readHead().header("X-Job-Id"));
  c.readChunk(5s);
  const std::string first = c.readChunk(5s).value_or("");
  int group = 0, pid = 0;
  ASSERT_EQ(std::sscanf(first.c_str(), "data: group %d %d", &group, &pid), 2) << first;
  if (group != pid) GTEST_SKIP() << "children are started in the server's process group";
  // A SIGINT that lands while the shell is still starting sleep is lost with
  // the forked copy of the shell, and the shell then waits for a sleep that
  // never saw it; the stop would rightly go on to SIGTERM. Stop once sleep
  // runs.
  ASSERT_TRUE(harness::waitFor([&] { return runsInGroup("sleep", group); }, 5s));
  const auto start = std::chrono::steady_clock::now();
  const Response r = harness::post("/api/jobs/" + std::to_string(id) + "/stop", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(parse(r.body), "signal"), "SIGINT");
  EXPECT_EQ(text(parse(r.body), "end"), "Process finished with error: signal: interrupt");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(c.readChunk(5s).value_or(""), "data: Process finished with error: signal: interrupt\n\n");
}

TEST_F(JobsTest, AtMost64JobsRun) {
  vantrel("exec sleep 60\n");
  std::vector<int> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(startRun());
  ASSERT_TRUE(harness::waitFor([&] { return server_->children().size() == 64; }));
  for (const std::string& target : {std::string("/api/run"), std::string("/api/deploy?host=rp-1")}) {
    const Response r = harness::post(target, runBody(R"(["./vantrel"])"));
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_NE(text(parse(r.body), "error").find("at most 64"), std::string::npos) << r.body;
  }
  EXPECT_EQ(server_->children().size(), 64u);  // nothing started
  for (int id : ids) EXPECT_EQ(harness::post("/api/jobs/" + std::to_string(id) + "/stop", "").status, 200);
  vantrel("echo free\n");
  EXPECT_EQ(harness::post("/api/run", runBody(R"(["./vantrel"])")).status, 200);
}

// The whole log of a finished job, searched by the server: numbered lines as
// logged (colours kept), bounded, and a clear error for a bad pattern.
TEST_F(JobsTest, SearchOfAFinishedJobsWholeLog) {
  vantrel("awk 'BEGIN { for (i = 1; i <= 100000; i++) if (i % 25000 == 0) printf \"\\033[31mFAULT\\033[0m at %d\\n\", i; "
          "else printf \"sample %d ok\\n\", i }'\n");
  const int id = startRun();
  ASSERT_TRUE(harness::waitFor([&] { return ended(id); }, 60s));
  const std::string base = "/api/jobs/" + std::to_string(id) + "/search?";

  Response r = harness::get(base + "q=fault+at");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  json::Value v = parse(r.body);
  const json::Array& found = member(v, "matches").asArray();
  ASSERT_EQ(found.size(), 4u) << r.body;
  EXPECT_EQ(number(found[0], "line"), 25000);
  EXPECT_EQ(text(found[0], "text"), "\x1b[31mFAULT\x1b[0m at 25000");
  EXPECT_EQ(number(found[3], "line"), 100000);
  EXPECT_EQ(number(v, "scanned"), 100002);  // the echo, the output and the final line
  EXPECT_TRUE(member(v, "cut").isNull());

  // A regular expression, cut by the limit, and gone on with from where it stopped.
  r = harness::get(base + "q=%5Esample+%5Cd*0000+ok%24&re=1&limit=3");
  v = parse(r.body);
  ASSERT_EQ(member(v, "matches").asArray().size(), 3u) << r.body;
  EXPECT_EQ(text(member(v, "matches").asArray()[2], "text"), "sample 30000 ok");
  EXPECT_EQ(text(v, "cut"), "matches");
  r = harness::get(base + "q=%5Esample+%5Cd*0000+ok%24&re=1&from=" + std::to_string(number(v, "next")));
  EXPECT_EQ(member(parse(r.body), "matches").asArray().size(), 5u) << r.body;  // 40000, 60000 ... 90000

  r = harness::get(base + "q=(a%2B)%2B%24&re=1");
  EXPECT_EQ(r.status, 200);
  r = harness::get(base + "q=(sample&re=1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(parse(r.body), "error"), "Not a valid regular expression: missing ): (sample");
  for (const char* bad : {"", "q=", "q=x&re=2", "q=x&limit=0", "q=x&limit=10001", "q=x&from=-1"}) {
    EXPECT_EQ(harness::get(base + bad).status, 400) << bad;
  }
  EXPECT_EQ(harness::get("/api/jobs/" + std::to_string(id + 1) + "/search?q=x").status, 404);
}

TEST(JobsHistory, JobsAndLogsSurviveARestart) {
  harness::Project project;
  project.write("vantrel",
                "#!/bin/sh\nmkdir -p data/run-$1\necho x > data/run-$1/a.csv\necho recorded $1\n"
                "[ \"$1\" = slow ] && exec sleep 5\nexit 0\n",
                0755);
  project.mkdir("data/older");
  // Records of earlier runs, more than the history keeps.
  for (int i = 1; i <= 100; ++i) {
    project.write("runs/" + std::to_string(i) + ".json",
                  R"({"id":)" + std::to_string(i) + R"(,"kind":"run","argv":["./vantrel"],"started":1,"state":"ended",)"
                  R"("ended":2,"end":"Process finished successfully","ok":true,"stopped_by":null,"lines":1,"sessions":[]})");
    project.write("runs/" + std::to_string(i) + ".log", "old\n");
  }
  int firstId = 0;
  int slowId = 0;
  {
    harness::Server server(project);
    const Response r = harness::post("/api/run", runBody(R"(["./vantrel","a"])"));
    firstId = std::stoi("0" + r.header("X-Job-Id"));
    EXPECT_EQ(firstId, 101);
    Connection c;
    c.send(postRequest("/api/run", runBody(R"(["./vantrel","slow"])")));
    slowId = std::stoi("0" + c.readHead().header("X-Job-Id"));
    EXPECT_TRUE(c.readChunk(5s).has_value());
    EXPECT_EQ(c.readChunk(5s).value_or(""), "data: recorded slow\n\n");
    // The log is written just after the line goes out.
    EXPECT_TRUE(harness::waitFor([&] {
      return harness::get("/api/jobs/" + std::to_string(slowId) + "/log").body.ends_with("recorded slow\n");
    }));
  }  // killed while the slow one runs
  EXPECT_FALSE(project.exists("runs/1.json"));  // the oldest went
  EXPECT_FALSE(project.exists("runs/2.log"));

  harness::Server server(project);
  const json::Value list = jobs();
  ASSERT_TRUE(list.isArray());
  EXPECT_EQ(list.asArray().size(), 100u);
  const json::Value first = job(firstId);
  EXPECT_EQ(text(first, "state"), "ended");
  EXPECT_EQ(text(first, "end"), "Process finished successfully");
  EXPECT_EQ(json::write(member(first, "sessions")), R"(["run-a"])");
  EXPECT_EQ(harness::get("/api/jobs/" + std::to_string(firstId) + "/log").body,
            "> [./vantrel a]\nrecorded a\nProcess finished successfully\n");
  // Killed outright, the server never saw the slow job end: it reads as
  // interrupted, with what its log holds.
  const json::Value slow = job(slowId);
  EXPECT_EQ(text(slow, "state"), "interrupted");
  EXPECT_EQ(text(slow, "end"), "The server stopped before the job ended");
  EXPECT_EQ(number(slow, "lines"), 1);
  EXPECT_TRUE(member(slow, "last_output").isNumber());
  EXPECT_TRUE(member(slow, "ended").isNull());
  const std::string slowLog = "/api/jobs/" + std::to_string(slowId) + "/log";
  EXPECT_EQ(harness::get(slowLog).body, "> [./vantrel slow]\nrecorded slow\n");
  const Response range = harness::get(slowLog + "?from=1");
  EXPECT_EQ(range.body, "recorded slow\n");
  EXPECT_EQ(range.header("X-Log-Growing"), "0");
  EXPECT_EQ(harness::get("/api/jobs/3/log").body, "old\n");
  // Line numbers are known only for jobs of this run of the server.
  EXPECT_EQ(harness::get("/api/jobs/3/log?from=1").status, 409);
  EXPECT_EQ(harness::get("/api/jobs/1/log").status, 404);
  // Numbering goes on after the history.
  EXPECT_EQ(harness::post("/api/run", runBody(R"(["./vantrel","b"])")).header("X-Job-Id"), std::to_string(slowId + 1));
}

TEST(JobsRoutes, GateAndMethods) {
  harness::Project project;
  project.write(".env", "AUTH_PASSWORD=secret\n");
  {
    harness::Server server(project);
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/jobs"},
             {"GET", "/api/jobs/events"},
             {"GET", "/api/events"},
             {"POST", "/api/jobs/1/stop"},
             {"GET", "/api/jobs/1/log"},
             {"GET", "/api/jobs/1/search?q=x"},
             {"GET", "/api/jobs/nosuch"}}) {
      const Response r = harness::request(method, target);
      EXPECT_EQ(r.status, 401) << target;
      EXPECT_EQ(r.body, "Unauthorized\n") << target;
    }
  }
  std::remove(project.path(".env").c_str());
  harness::Server server(project);
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/jobs", 405},         {"HEAD", "/api/jobs", 405},
      {"POST", "/api/jobs/events", 405},  {"GET", "/api/jobs/1/stop", 405},
      {"POST", "/api/events", 405},       {"HEAD", "/api/events", 405},
      {"POST", "/api/jobs/1/log", 405},   {"GET", "/api/jobs/1/log", 404},
      {"GET", "/api/jobs/x/log", 404},    {"GET", "/api/jobs/1/other", 404},
      {"GET", "/api/jobs/", 404},         {"GET", "/api/jobs", 200},
      {"POST", "/api/jobs/1/search?q=x", 405}, {"GET", "/api/jobs/1/search?q=x", 404},
  };
  for (const Case& c : cases) {
    const Response r = c.method == std::string("HEAD") ? harness::head(c.target) : harness::request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r.body, c.method == std::string("HEAD") ? "" : "Method Not Allowed\n");
    }
  }
}

}  // namespace

// SIGTERM stops the running job as Stop does (SIGINT first, so the program
// can save its data), writes its end and log, and only then ends the server,
// with the status a shell reports for SIGTERM. A second signal ends the wait
// at once; the job it left is listed as interrupted at the next start.
TEST(JobsShutdown, StopSignalEndsJobsFirst) {
  struct Case {
    const char* name;
    const char* script;
    bool secondSignal;
  };
  const Case cases[] = {
      {"the job ends on SIGINT", "trap 'echo saved data; exit 7' INT\necho ready\nwhile :; do sleep 0.05; done\n", false},
      {"a second signal does not wait", "trap '' INT\necho ready\nsleep 3\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::Project project;
    project.write("vantrel", "#!/bin/sh\n" + std::string(c.script), 0755);
    int id = 0;
    {
      harness::Server server(project);
      Connection conn;
      conn.send(postRequest("/api/run", runBody(R"(["./vantrel"])")));
      id = std::stoi("0" + conn.readHead().header("X-Job-Id"));
      EXPECT_TRUE(conn.readChunk(5s).has_value());
      EXPECT_EQ(conn.readChunk(5s).value_or(""), "data: ready\n\n");
      const auto sent = std::chrono::steady_clock::now();
      ::kill(server.pid(), SIGTERM);
      if (c.secondSignal) {
        std::this_thread::sleep_for(300ms);
        ::kill(server.pid(), SIGINT);
      }
      EXPECT_EQ(server.waitExit(10s), 128 + SIGTERM);
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
    }
    harness::Server server(project);
    const json::Value j = job(id);
    const std::string log = harness::get("/api/jobs/" + std::to_string(id) + "/log").body;
    if (!c.secondSignal) {
      EXPECT_EQ(text(j, "state"), "ended");
      EXPECT_EQ(text(j, "stopped_by"), "SIGINT");
      EXPECT_EQ(text(j, "end"), "Process finished with error: exit status 7");
      EXPECT_EQ(number(j, "lines"), 2);
      EXPECT_EQ(log, "> [./vantrel]\nready\nsaved data\nProcess finished with error: exit status 7\n");
    } else {
      EXPECT_EQ(text(j, "state"), "interrupted");
      EXPECT_EQ(number(j, "lines"), 1);
      EXPECT_EQ(log, "> [./vantrel]\nready\n");
    }
  }
}

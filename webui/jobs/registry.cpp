#include "jobs/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "events/bus.hpp"
#include "panel/config_file.hpp"

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable changed;  // a job ended or its end reached the disk
  std::map<int, JobPtr> jobs;       // by id, so the newest is last
  int nextId = 1;
  bool stopping = false;  // the server is shutting down: nothing starts
};

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string recordPath(int id) { return std::string(kRunsDir) + "/" + std::to_string(id) + ".json"; }
std::string logPath(int id) { return std::string(kRunsDir) + "/" + std::to_string(id) + ".log"; }

std::vector<std::string> appeared(const std::vector<std::string>& now, const std::vector<std::string>& before) {
  std::vector<std::string> out;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(out));
  return out;
}

void writeRecord(std::string& out, const Job& job, const std::vector<std::string>* dataNow) {
  json::Writer w(out);
  w.beginObject();
  w.key("id");
  w.number(job.id);
  w.key("kind");
  w.string(job.kind);
  w.key("argv");
  w.beginArray();
  for (const std::string& a : job.argv) w.string(a);
  w.endArray();
  w.key("started");
  w.number(static_cast<double>(job.startedMs));
  w.key("state");
  w.string(job.running ? "running" : job.interrupted ? "interrupted" : "ended");
  w.key("ended");
  if (job.running || job.interrupted) {
    w.null();
  } else {
    w.number(static_cast<double>(job.endedMs));
  }
  w.key("end");
  w.string(job.end);
  w.key("end_code");
  if (job.running || job.interrupted) {
    w.null();
  } else {
    w.string(job.endCode.code);
  }
  w.key("end_detail");
  w.string(job.endCode.detail);
  w.key("ok");
  if (job.running || job.interrupted) {
    w.null();
  } else {
    w.boolean(job.ok);
  }
  w.key("stopped_by");
  if (job.stoppedBy.empty()) {
    w.null();
  } else {
    w.string(job.stoppedBy);
  }
  w.key("lines");
  w.number(static_cast<double>(job.lineCount.load(std::memory_order_relaxed)));
  w.key("last_output");
  const std::int64_t lastOutput = job.lastOutputMs.load(std::memory_order_relaxed);
  if (lastOutput == 0) {
    w.null();
  } else {
    w.number(static_cast<double>(lastOutput));
  }
  w.key("sessions");
  w.beginArray();
  if (job.running && dataNow != nullptr) {
    for (const std::string& s : appeared(*dataNow, job.dataBefore)) w.string(s);
  } else {
    for (const std::string& s : job.sessions) w.string(s);
  }
  w.endArray();
  w.key("log");
  w.string("/api/jobs/" + std::to_string(job.id) + "/log");
  w.key("config_sha256");
  if (job.configSha256.empty()) {
    w.null();
  } else {
    w.string(job.configSha256);
  }
  w.key("console_lines");
  w.number(static_cast<double>(kConsoleLines));
  w.endObject();
}

// An interrupted job's log holds its echo and every output line it had, one
// per line, and no final line: the line count and the time of the last
// output come from it, and its lines can be served by number.
void readInterruptedLog(Job& job) {
  const std::string path = logPath(job.id);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    job.lineCount = 0;
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    job.lastOutputMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
  std::uint64_t lines = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
  }
  ::close(fd);
  // The echo line is line 0; a line cut short by the kill is not counted.
  job.lineCount = lines > 0 ? lines - 1 : 0;
  job.log.lines.store(lines, std::memory_order_release);
  job.log.growing.store(false, std::memory_order_release);
}

// A record read back from runs/: the fields the listing shows.
JobPtr jobFromRecord(const json::Value& v) {
  if (!v.isObject()) return nullptr;
  const json::Object& o = v.asObject();
  auto num = [&](const char* k) -> std::optional<double> {
    auto it = o.find(k);
    if (it == o.end() || !it->second.isNumber()) return std::nullopt;
    return it->second.asNumber();
  };
  auto text = [&](const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->second.isString() ? it->second.asString() : std::string();
  };
  auto texts = [&](const char* k) {
    std::vector<std::string> out;
    auto it = o.find(k);
    if (it == o.end() || !it->second.isArray()) return out;
    for (const json::Value& e : it->second.asArray()) {
      if (e.isString()) out.push_back(e.asString());
    }
    return out;
  };
  const std::optional<double> id = num("id");
  if (!id || *id < 1 || *id > 2e9) return nullptr;
  auto job = std::make_shared<Job>();
  job->id = static_cast<int>(*id);
  job->kind = text("kind");
  job->argv = texts("argv");
  job->startedMs = static_cast<std::int64_t>(num("started").value_or(0));
  job->end = text("end");
  job->endCode = {text("end_code"), text("end_detail")};
  job->stoppedBy = text("stopped_by");
  job->sessions = texts("sessions");
  job->configSha256 = text("config_sha256");
  job->lineCount = static_cast<std::uint64_t>(num("lines").value_or(0));
  job->lastOutputMs = static_cast<std::int64_t>(num("last_output").value_or(0));
  auto ok = o.find("ok");
  job->ok = ok != o.end() && ok->second.isBool() && ok->second.asBool();
  if (text("state") == "running" || text("state") == "interrupted") {
    // The server went away while it ran: its end was never seen, and its
    // log is all that tells how far it came.
    job->interrupted = true;
    job->end = "The server stopped before the job ended";
    job->ok = false;
    job->endedMs = 0;
    readInterruptedLog(*job);
  } else {
    job->endedMs = static_cast<std::int64_t>(num("ended").value_or(0));
  }
  return job;
}

void removeJobFiles(const std::vector<int>& ids) {
  for (int id : ids) {
    ::unlink(recordPath(id).c_str());
    ::unlink(logPath(id).c_str());
  }
}

// The jobs of earlier runs of the server, newest kKeptJobs of them.
void loadHistory(Registry& r) {
  Result<std::vector<DirEntry>> entries = listDir(kRunsDir);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (e.type != EntryType::File || !endsWith(e.name, ".json")) continue;
    Result<std::string> body = readFile(std::string(kRunsDir) + "/" + e.name);
    if (!body) continue;
    Result<json::Value> v = json::parseDocument(*body);
    if (!v) continue;
    JobPtr job = jobFromRecord(*v);
    if (!job || e.name != std::to_string(job->id) + ".json") continue;
    r.jobs[job->id] = job;
  }
  std::vector<int> old;
  while (r.jobs.size() > kKeptJobs) {
    old.push_back(r.jobs.begin()->first);
    r.jobs.erase(r.jobs.begin());
  }
  removeJobFiles(old);
  if (!r.jobs.empty()) r.nextId = r.jobs.rbegin()->first + 1;
}

Registry& registry() {
  static Registry* r = [] {
    auto* created = new Registry;
    loadHistory(*created);
    return created;
  }();
  return *r;
}

// The oldest ended jobs leave the history, and the oldest ended jobs' log
// indexes leave memory. Returns the ids whose files are to go. Under the lock.
std::vector<int> pruneLocked(Registry& r) {
  std::vector<int> gone;
  for (auto it = r.jobs.begin(); r.jobs.size() > kKeptJobs && it != r.jobs.end();) {
    if (it->second->running) {
      ++it;
      continue;
    }
    gone.push_back(it->first);
    it = r.jobs.erase(it);
  }
  std::size_t indexed = 0;
  for (auto it = r.jobs.rbegin(); it != r.jobs.rend(); ++it) {
    Job& j = *it->second;
    if (j.running || !j.live) continue;
    if (++indexed > kJobsWithIndex) {
      // Its log is closed; a range of it is then found by reading from the start.
      std::lock_guard indexLock(j.log.indexMu);
      std::vector<std::uint64_t>().swap(j.log.index);
    }
  }
  return gone;
}

// Replaced in one step, so a reader never sees half a record; not synced,
// since a job's start must not wait for the disk (a record lost in a power
// cut only drops that job from the history).
void storeRecord(int id, const std::string& record) {
  const Error e = writeFileAtomic(recordPath(id), record + "\n", 0644, Durability::Unsynced);
  if (failed(e)) logLine("Cannot keep the record of job " + std::to_string(id) + ": " + e.message);
}

// Children start in a session of their own, so the child's pid names its
// process group, and a signal to the group reaches make's children as well.
// A child that has no group of its own gets the signal alone.
void signalChild(pid_t pid, int sig) {
  if (::kill(-pid, sig) != 0 && errno == ESRCH) ::kill(pid, sig);
}

void sendStopSignal(Job& job, int sig) {
  job.lastSignal = sig;
  job.stoppedBy = signalText(sig);
  if (job.pid > 0 && !job.reaped) signalChild(job.pid, sig);
}

}  // namespace

std::string signalText(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::vector<std::string> dataSessionNames() {
  std::vector<std::string> names;
  Result<std::vector<DirEntry>> entries = listDir("data");
  if (!entries) return names;
  for (const DirEntry& e : *entries) {
    if (e.type == EntryType::Directory) names.push_back(e.name);
  }
  return names;
}

Result<JobPtr> startJob(std::string kind, std::vector<std::string> argv, std::string_view echoText,
                        events::Sink replySink) {
  Registry& r = registry();
  auto job = std::make_shared<Job>();
  job->kind = std::move(kind);
  job->argv = std::move(argv);
  job->live = true;
  job->running = true;
  job->dataBefore = dataSessionNames();
  job->configSha256 = configFileSha256().value_or("");
  std::string record;
  std::vector<int> gone;
  {
    std::lock_guard lk(r.mu);
    if (r.stopping) return Error{ESHUTDOWN, "The server is shutting down: no job starts now."};
    std::size_t running = 0;
    for (const auto& [id, j] : r.jobs) running += j->running ? 1 : 0;
    if (running >= kMaxRunningJobs) {
      return Error{EAGAIN, "Too many jobs running: at most " + std::to_string(kMaxRunningJobs) +
                               " run at once. Wait for one to end or stop one, then try again."};
    }
    job->id = r.nextId++;
    job->startedMs = nowMs();
    writeRecord(record, *job, nullptr);
    r.jobs[job->id] = job;
    gone = pruneLocked(r);
  }
  const auto tag = static_cast<std::uint64_t>(job->id);
  if (replySink) job->sinkHandle = events::addSink(tag, std::move(replySink));
  // Published outside the registry's lock, which readers of the bus take.
  const std::uint64_t id = events::publish("start", record, tag, "data: > " + std::string(echoText) + "\n\n");
  {
    std::lock_guard lk(r.mu);
    job->startEvent = {id, "id: " + std::to_string(id) + "\nevent: start\ndata: " + record + "\n\n"};
  }
  removeJobFiles(gone);

  Error made = makeDirs(kRunsDir);
  if (!failed(made)) made = openJobLog(job->log, logPath(job->id));
  if (failed(made)) logLine("Cannot keep the log of job " + std::to_string(job->id) + ": " + made.message);
  appendJobLog(job->log, "> " + std::string(echoText));
  flushJobLog(job->log);
  storeRecord(job->id, record);
  return job;
}

void attachJobChild(Job& job, pid_t pid) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  job.pid = pid;
  // A stop that came while the child was being started.
  if (job.lastSignal != 0) signalChild(pid, job.lastSignal);
}

void jobLine(Job& job, std::string_view event) {
  const std::string_view text = event.substr(6, event.size() - 8);
  const std::uint64_t n = job.lineCount.load(std::memory_order_relaxed) + 1;
  std::string data;
  data.reserve(text.size() + 40);
  data += "{\"job\":";
  data += std::to_string(job.id);
  data += ",\"n\":";
  data += std::to_string(n);
  data += ",\"text\":";
  json::appendString(data, text);
  data += '}';
  job.lineCount.store(n, std::memory_order_relaxed);
  events::publish("line", data, static_cast<std::uint64_t>(job.id), event);
  appendJobLog(job.log, text);
}

void jobReadDone(Job& job) {
  if (!job.log.pending.empty()) job.lastOutputMs.store(nowMs(), std::memory_order_relaxed);
  flushJobLog(job.log);
}

proc::ExitStatus reapJobChild(Job& job, pid_t pid) {
  // Wait for the exit without reaping: until the reap below, the pid stays
  // this child's, so a stop may still signal it safely.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  const proc::ExitStatus status = proc::waitChild(pid);
  job.reaped = true;
  job.pid = -1;
  return status;
}

void endJob(Job& job, std::string_view finalEvent, bool ok, proc::FailureCode code) {
  closeJobLog(job.log, finalEvent);
  const std::vector<std::string> sessions = appeared(dataSessionNames(), job.dataBefore);
  Registry& r = registry();
  std::string record;
  std::vector<int> gone;
  {
    std::lock_guard lk(r.mu);
    job.running = false;
    job.endedMs = nowMs();
    job.end = std::string(finalEvent);
    job.ok = ok;
    job.endCode = std::move(code);
    job.sessions = sessions;
    writeRecord(record, job, nullptr);
    gone = pruneLocked(r);
  }
  r.changed.notify_all();
  const std::uint64_t id =
      events::publish("end", record, static_cast<std::uint64_t>(job.id), "data: " + std::string(finalEvent) + "\n\n");
  if (job.sinkHandle != 0) events::removeSink(job.sinkHandle);
  {
    std::lock_guard lk(r.mu);
    job.endEvent = {id, "id: " + std::to_string(id) + "\nevent: end\ndata: " + record + "\n\n"};
  }
  removeJobFiles(gone);
  storeRecord(job.id, record);
  {
    std::lock_guard lk(r.mu);
    job.recorded = true;
  }
  r.changed.notify_all();
}

JobPtr findJob(int id) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.jobs.find(id);
  return it == r.jobs.end() ? nullptr : it->second;
}

std::string jobRecord(const Job& job, const std::vector<std::string>* dataNow) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  std::string out;
  writeRecord(out, job, dataNow);
  return out;
}

std::string jobList() {
  const std::vector<std::string> dataNow = dataSessionNames();
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  std::string out = "[";
  for (auto it = r.jobs.rbegin(); it != r.jobs.rend(); ++it) {
    if (out.size() > 1) out += ',';
    writeRecord(out, *it->second, &dataNow);
  }
  out += ']';
  return out;
}

StopOutcome stopJob(int id, std::chrono::milliseconds step, std::chrono::milliseconds killWait) {
  StopOutcome out;
  JobPtr job = findJob(id);
  if (!job) return out;
  out.found = true;
  Registry& r = registry();
  std::unique_lock lk(r.mu);
  auto ended = [&] { return !job->running; };
  out.wasRunning = job->running;
  if (job->running && job->stopRequested) {
    // Another stop is escalating; its end is this one's too.
    r.changed.wait_for(lk, 2 * step + killWait, ended);
  } else if (job->running) {
    job->stopRequested = true;
    const int signals[] = {SIGINT, SIGTERM, SIGKILL};
    const std::chrono::milliseconds waits[] = {step, step, killWait};
    for (int i = 0; i < 3; ++i) {
      sendStopSignal(*job, signals[i]);
      if (r.changed.wait_for(lk, waits[i], ended)) break;
    }
  }
  out.ended = !job->running;
  out.signal = job->stoppedBy;
  out.end = job->end;
  return out;
}

bool stopAllJobs(std::chrono::steady_clock::time_point deadline) {
  Registry& r = registry();
  std::unique_lock lk(r.mu);
  r.stopping = true;
  std::vector<JobPtr> live;
  for (const auto& [id, job] : r.jobs) {
    if (job->live && !job->recorded) live.push_back(job);
  }
  auto allEnded = [&] {
    return std::all_of(live.begin(), live.end(), [](const JobPtr& j) { return !j->running; });
  };
  // The same signals and waits as a stop, sent to every job at once; a job
  // that a stop request is already escalating gets them too, which ends it
  // no later.
  const int signals[] = {SIGINT, SIGTERM, SIGKILL};
  const std::chrono::seconds waits[] = {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(10)};
  for (int i = 0; i < 3 && !allEnded(); ++i) {
    for (const JobPtr& j : live) {
      if (!j->running) continue;
      j->stopRequested = true;
      sendStopSignal(*j, signals[i]);
    }
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + waits[i]);
    r.changed.wait_until(lk, until, allEnded);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return r.changed.wait_until(lk, deadline, [&] {
    return std::all_of(live.begin(), live.end(), [](const JobPtr& j) { return j->recorded; });
  });
}

std::string jobEventsBetween(std::uint64_t after, std::uint64_t before) {
  Registry& r = registry();
  std::vector<const JobEvent*> found;
  std::lock_guard lk(r.mu);
  for (const auto& [id, job] : r.jobs) {
    for (const JobEvent* e : {&job->startEvent, &job->endEvent}) {
      if (e->seq > after && e->seq < before) found.push_back(e);
    }
  }
  std::sort(found.begin(), found.end(), [](const JobEvent* a, const JobEvent* b) { return a->seq < b->seq; });
  std::string out;
  for (const JobEvent* e : found) out += e->text;
  return out;
}

std::vector<int> runningJobIds() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  std::vector<int> ids;
  for (const auto& [id, job] : r.jobs) {
    if (job->running) ids.push_back(id);
  }
  return ids;
}

#include "stream/jobs.hpp"

#include <fcntl.h>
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

namespace {

constexpr std::size_t kBatchBytes = 1u << 20;
// Events sent in one write; a subscriber far behind catches up in steps.
constexpr std::size_t kEventBatch = 1000;
// A comment goes out after this long without events, so that a client that
// went away is noticed by the failed write.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// One job stream being followed. Whichever thread has new events for it
// sends them: the thread that relays a job's child sends the events it
// publishes itself, without waiting, when the stream is caught up and its
// socket takes them at once; the stream's own thread sends a backlog, what
// the socket did not take, and the keep-alives. A line then leaves on the
// thread that read it, as on a run's own stream, instead of waiting for a
// second thread to be woken and given a core.
struct Subscriber {
  std::mutex sendMu;  // held by the one thread sending; taken before Registry::mu
  // Guarded by sendMu.
  Reply* reply = nullptr;  // null once the stream's thread has left
  EventCursor cursor;
  std::string unsent;  // framed bytes the socket did not take at once
  std::chrono::steady_clock::time_point lastSend;
  // cursor.after, for threads that do not hold sendMu.
  std::atomic<std::uint64_t> sentUpTo = 0;
  // Guarded by Registry::mu: the stream's thread is needed (bytes left
  // unsent, or the connection failed).
  bool needsThread = false;
  std::condition_variable wake;
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  std::map<int, JobPtr> jobs;  // by id, so the newest is last
  int nextId = 1;
  std::uint64_t seq = 0;  // the number of the newest event
  std::vector<SubscriberPtr> subscribers;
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
  w.string(job.running ? "running" : "ended");
  w.key("ended");
  if (job.running) {
    w.null();
  } else {
    w.number(static_cast<double>(job.endedMs));
  }
  w.key("end");
  w.string(job.end);
  w.key("ok");
  if (job.running) {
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
  w.number(static_cast<double>(job.lineCount));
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
  w.endObject();
}

std::string eventText(std::uint64_t seq, std::string_view type, std::string_view data) {
  std::string e;
  e.reserve(data.size() + 48);
  e += "id: ";
  e += std::to_string(seq);
  e += "\nevent: ";
  e += type;
  e += "\ndata: ";
  e += data;
  e += "\n\n";
  return e;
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
  job->stoppedBy = text("stopped_by");
  job->sessions = texts("sessions");
  job->lineCount = static_cast<std::uint64_t>(num("lines").value_or(0));
  auto ok = o.find("ok");
  job->ok = ok != o.end() && ok->second.isBool() && ok->second.asBool();
  if (text("state") == "running") {
    // The server went away while it ran: its end was never seen.
    job->end = "The server stopped before the job ended";
    job->ok = false;
    job->endedMs = 0;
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
    // Event numbers begin at the clock in microseconds, so a client that
    // resumes with a number from an earlier run of the server never skips
    // the events of this one.
    created->seq = static_cast<std::uint64_t>(nowMs()) * 1000;
    loadHistory(*created);
    return created;
  }();
  return *r;
}

// The oldest ended jobs leave the history, and the oldest ended jobs' lines
// leave memory. Returns the ids whose files are to go. Under the lock.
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
  std::size_t withOutput = 0;
  for (auto it = r.jobs.rbegin(); it != r.jobs.rend(); ++it) {
    Job& j = *it->second;
    if (j.running || j.lines.empty()) continue;
    if (++withOutput > kJobsWithOutput) {
      std::deque<JobEvent>().swap(j.lines);
      j.keptBytes = 0;
      // Its log is closed; a range of it is then found by reading from the start.
      std::lock_guard indexLock(j.log.indexMu);
      std::vector<std::uint64_t>().swap(j.log.index);
    }
  }
  return gone;
}

// Written beside and renamed over, so a reader never sees half a record; not
// synced, since a job's start must not wait for the disk (a record lost in a
// power cut only drops that job from the history).
void storeRecord(int id, const std::string& record) {
  const std::string path = recordPath(id);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string failure;
  if (fd < 0) {
    failure = fileError("open", tmp, errno);
  } else {
    const std::string body = record + "\n";
    const ssize_t n = ::write(fd, body.data(), body.size());
    if (n != static_cast<ssize_t>(body.size())) failure = fileError("write", tmp, n < 0 ? errno : ENOSPC);
    ::close(fd);
    if (failure.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) failure = fileError("rename", tmp, errno);
    if (!failure.empty()) ::unlink(tmp.c_str());
  }
  if (!failure.empty()) logLine("Cannot keep the record of job " + std::to_string(id) + ": " + failure);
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

// Appends at most max events after the cursor to out, in order, and moves
// the cursor; returns how many. Under r.mu.
std::size_t collectLocked(Registry& r, EventCursor& cursor, std::size_t max, std::string& out) {
  if (r.seq <= cursor.after) return 0;
  const std::uint64_t after = cursor.after;
  std::vector<const JobEvent*> found;
  // Whether some job had more lines than were taken: the cursor may then
  // move only as far as what is sent, or the rest would be skipped.
  bool capped = false;
  auto bySeq = [](const JobEvent& e, std::uint64_t s) { return e.seq < s; };
  for (const auto& [id, job] : r.jobs) {
    // Most jobs have nothing new: the newest event of each says so at once.
    if (!job->live || job->lastSeq <= after) continue;
    if (job->startEvent.seq > after) found.push_back(&job->startEvent);
    std::uint64_t from = after;
    if (!job->running) from = std::max(from, cursor.skipEndedLinesUpTo);
    auto it = std::lower_bound(job->lines.begin(), job->lines.end(), from + 1, bySeq);
    for (std::size_t n = 0; it != job->lines.end() && n < max; ++it, ++n) found.push_back(&*it);
    capped = capped || it != job->lines.end();
    if (!job->running && job->endEvent.seq > after) found.push_back(&job->endEvent);
  }
  std::sort(found.begin(), found.end(), [](const JobEvent* a, const JobEvent* b) { return a->seq < b->seq; });
  // A batch is copied under the lock: it is kept short in bytes too.
  std::size_t keep = 0;
  std::size_t bytes = 0;
  while (keep < found.size() && keep < max && (keep == 0 || bytes + found[keep]->text.size() <= kBatchBytes)) {
    bytes += found[keep++]->text.size();
  }
  if (keep < found.size() || capped) {
    found.resize(keep);
    cursor.after = found.back()->seq;
  } else {
    cursor.after = r.seq;
  }
  out.reserve(out.size() + bytes);
  for (const JobEvent* e : found) out += e->text;
  return found.size();
}

// Sends what is new for the subscriber. Under s.sendMu. With wait false (a
// publishing thread) nothing blocks: bytes the socket does not take now,
// and anything after them, are left to the stream's thread. False once the
// stream has ended or failed.
bool pump(Registry& r, Subscriber& s, bool wait) {
  if (s.reply == nullptr || s.reply->failed()) return false;
  if (!s.unsent.empty()) {
    if (!wait) return true;
    if (!s.reply->sendFramed(s.unsent, true)) return false;
    s.unsent.clear();
    s.lastSend = std::chrono::steady_clock::now();
  }
  std::string events;
  {
    std::lock_guard lk(r.mu);
    collectLocked(r, s.cursor, kEventBatch, events);
    s.sentUpTo = s.cursor.after;
  }
  if (events.empty()) return true;
  std::string frame;
  frame.reserve(events.size() + 16);
  Reply::appendChunk(frame, events);
  const std::optional<std::size_t> sent = s.reply->sendFramed(frame, wait);
  // What a publishing thread cannot finish is the stream's thread's.
  auto callStreamThread = [&] {
    std::lock_guard lk(r.mu);
    s.needsThread = true;
    s.wake.notify_one();
  };
  if (!sent) {
    if (!wait) callStreamThread();
    return false;
  }
  s.lastSend = std::chrono::steady_clock::now();
  if (*sent < frame.size()) {
    s.unsent.assign(frame, *sent);
    callStreamThread();
  }
  return true;
}

// After an event: each subscriber that no other thread is sending to gets
// what is new from this thread. A thread that finds a subscriber busy
// leaves its events to the one sending, which looks again once it is done.
// subs: r.subscribers, copied in the same locked step as the event.
void feedSubscribers(Registry& r, const std::vector<SubscriberPtr>& subs) {
  for (const SubscriberPtr& s : subs) {
    for (;;) {
      std::unique_lock send(s->sendMu, std::try_to_lock);
      if (!send.owns_lock()) break;
      if (!pump(r, *s, false) || !s->unsent.empty()) break;
      send.unlock();
      // Events published while this thread was sending found it busy.
      std::lock_guard lk(r.mu);
      if (r.seq <= s->sentUpTo) break;
    }
  }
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

Result<JobPtr> startJob(std::string kind, std::vector<std::string> argv, std::string_view echoText) {
  Registry& r = registry();
  auto job = std::make_shared<Job>();
  job->kind = std::move(kind);
  job->argv = std::move(argv);
  job->live = true;
  job->running = true;
  job->dataBefore = dataSessionNames();
  std::string record;
  std::vector<int> gone;
  std::vector<SubscriberPtr> subs;
  {
    std::lock_guard lk(r.mu);
    std::size_t running = 0;
    for (const auto& [id, j] : r.jobs) running += j->running ? 1 : 0;
    if (running >= kMaxRunningJobs) {
      return Error{EAGAIN, "Too many jobs running: at most " + std::to_string(kMaxRunningJobs) +
                               " run at once. Wait for one to end or stop one, then try again."};
    }
    job->id = r.nextId++;
    job->startedMs = nowMs();
    writeRecord(record, *job, nullptr);
    ++r.seq;
    job->startEvent = {r.seq, eventText(r.seq, "start", record)};
    job->lastSeq = r.seq;
    r.jobs[job->id] = job;
    gone = pruneLocked(r);
    subs = r.subscribers;
  }
  r.changed.notify_all();
  feedSubscribers(r, subs);
  removeJobFiles(gone);

  Error made = makeDirs(kRunsDir);
  if (!failed(made)) made = openJobLog(job->log, logPath(job->id));
  if (failed(made)) logLine("Cannot keep the log of job " + std::to_string(job->id) + ": " + made.message);
  appendJobLog(job->log, "> " + std::string(echoText));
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

void jobLine(Job& job, std::string_view text) {
  // Only this thread changes the count, so reading it unlocked is safe.
  const std::uint64_t n = job.lineCount + 1;
  std::string data = "{\"job\":" + std::to_string(job.id) + ",\"n\":" + std::to_string(n) + ",\"text\":";
  json::appendString(data, text);
  data += '}';
  Registry& r = registry();
  std::vector<SubscriberPtr> subs;
  {
    std::lock_guard lk(r.mu);
    job.lineCount = n;
    ++r.seq;
    job.lines.push_back({r.seq, eventText(r.seq, "line", data)});
    job.lastSeq = r.seq;
    job.keptBytes += job.lines.back().text.size();
    while (job.lines.size() > kKeptLines || (job.keptBytes > kKeptBytes && job.lines.size() > 1)) {
      job.keptBytes -= job.lines.front().text.size();
      job.lines.pop_front();
    }
    subs = r.subscribers;
  }
  r.changed.notify_all();
  feedSubscribers(r, subs);
  // The file after the subscribers, so a line's delay does not include it.
  appendJobLog(job.log, text);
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

void endJob(Job& job, std::string_view finalEvent, bool ok) {
  closeJobLog(job.log, finalEvent);
  const std::vector<std::string> sessions = appeared(dataSessionNames(), job.dataBefore);
  Registry& r = registry();
  std::string record;
  std::vector<int> gone;
  std::vector<SubscriberPtr> subs;
  {
    std::lock_guard lk(r.mu);
    job.running = false;
    job.endedMs = nowMs();
    job.end = std::string(finalEvent);
    job.ok = ok;
    job.sessions = sessions;
    writeRecord(record, job, nullptr);
    ++r.seq;
    job.endEvent = {r.seq, eventText(r.seq, "end", record)};
    job.lastSeq = r.seq;
    gone = pruneLocked(r);
    subs = r.subscribers;
  }
  r.changed.notify_all();
  feedSubscribers(r, subs);
  removeJobFiles(gone);
  storeRecord(job.id, record);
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

EventCursor newCursor(std::optional<std::uint64_t> lastEventId) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  EventCursor c;
  // A number this server never gave (from the future) counts as none.
  if (lastEventId && *lastEventId <= r.seq) {
    c.after = *lastEventId;
  } else {
    c.skipEndedLinesUpTo = r.seq;
  }
  return c;
}

void followJobEvents(Reply& reply, EventCursor cursor) {
  Registry& r = registry();
  auto s = std::make_shared<Subscriber>();
  s->reply = &reply;
  s->cursor = cursor;
  s->sentUpTo = cursor.after;
  s->lastSend = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(r.mu);
    r.subscribers.push_back(s);
  }
  for (;;) {
    std::chrono::steady_clock::time_point keepAliveAt;
    {
      std::lock_guard send(s->sendMu);
      if (!pump(r, *s, true)) break;
      if (std::chrono::steady_clock::now() - s->lastSend >= kKeepAlive) {
        std::string frame;
        Reply::appendChunk(frame, ": keep-alive\n\n");
        // A failed write means the client went away: the stream ends.
        if (!reply.sendFramed(frame, true)) break;
        s->lastSend = std::chrono::steady_clock::now();
      }
      keepAliveAt = s->lastSend + kKeepAlive;
    }
    // Sleeps until needed: events that found this stream busy (seen here
    // at once), bytes the socket did not take, or the keep-alive.
    std::unique_lock lk(r.mu);
    s->wake.wait_until(lk, keepAliveAt, [&] { return s->needsThread || r.seq > s->sentUpTo; });
    s->needsThread = false;
  }
  {
    std::lock_guard lk(r.mu);
    std::erase(r.subscribers, s);
  }
  // A thread still sending for this stream is done before the reply goes.
  std::lock_guard send(s->sendMu);
  s->reply = nullptr;
}

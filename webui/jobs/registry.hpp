#pragma once
// The job registry: every run and deploy is a job that the server keeps,
// whatever its client does. A job has an id, its kind and argument vector,
// its start time and its state; its whole output goes to a log file under
// runs/ that outlives the process.
//
// One lock guards the registry and every job's changing state; it is held
// for bookkeeping only, never across a reply write, a file write, a publish
// or a wait for a child. One condition variable wakes the stop requests when
// a job ends.
//
// What happens to a job is published on the event bus: "start" and "end"
// carry the job's record, "line" each output line. The registry keeps each
// job's start and end event, so a job stream can tell a reader about jobs
// whose events the bus's ring no longer holds.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"
#include "server/reply.hpp"
#include "events/bus.hpp"
#include "jobs/job_log.hpp"

inline constexpr std::size_t kMaxRunningJobs = 64;
inline constexpr std::size_t kKeptJobs = 100;         // history, on disk and listed
inline constexpr std::size_t kJobsWithIndex = 16;     // ended jobs whose log index stays in memory
inline constexpr const char* kRunsDir = "runs";
// Output lines a console keeps of a job; the record tells the front end.
inline constexpr std::size_t kConsoleLines = 10'000;

struct JobEvent {
  std::uint64_t seq = 0;
  std::string text;  // the whole event as the stream sends it
};

struct Job {
  // Fixed at registration.
  int id = 0;
  std::string kind;  // "run" or "deploy"
  std::vector<std::string> argv;
  std::int64_t startedMs = 0;  // Unix time in milliseconds
  std::vector<std::string> dataBefore;  // data sessions present at the start
  // SHA-256 of the configuration file at the start, empty when there was
  // none: a measurement can be traced to the configuration it ran with.
  std::string configSha256;
  bool live = false;  // started in this process's life (loaded from runs/ otherwise)
  // Loaded from runs/ still marked running: the server went away before the
  // job ended, so its end is unknown.
  bool interrupted = false;

  // Guarded by the registry's lock.
  bool running = false;
  pid_t pid = -1;       // while the child is known and not yet reaped
  bool reaped = false;  // set in the same locked step that reaps the child
  int lastSignal = 0;   // the last signal a stop sent
  std::string stoppedBy;  // its name ("SIGINT"), kept in the history too
  bool stopRequested = false;
  std::int64_t endedMs = 0;
  std::string end;  // the final event's text
  bool ok = false;
  // Why it failed, for clients that explain it (proc::FailureCode); "ok"
  // after a success.
  proc::FailureCode endCode;
  std::vector<std::string> sessions;  // data sessions that appeared while it ran
  // Changed by the thread that relays the child only, read by any.
  std::atomic<std::uint64_t> lineCount = 0;    // every output line
  std::atomic<std::int64_t> lastOutputMs = 0;  // when the newest line came, 0 before any
  bool recorded = false;              // the end's record is on disk
  std::uint64_t sinkHandle = 0;       // its reply's reader of the bus, 0 if none
  JobEvent startEvent;
  JobEvent endEvent;

  // Only the thread that relays the job's child touches the log.
  JobLog log;
};
using JobPtr = std::shared_ptr<Job>;

// Registers a running job and publishes its start. Fails with code EAGAIN
// when kMaxRunningJobs run already, or ESHUTDOWN once the server is
// stopping; nothing is started then. `replySink`, if given, reads the job's
// events from its start to its end (the run's own reply); the raw bytes of
// each are the reply's event: "data: > <echo>\n\n", "data: <line>\n\n" and
// "data: <final text>\n\n".
Result<JobPtr> startJob(std::string kind, std::vector<std::string> argv, std::string_view echoText,
                        events::Sink replySink = {});
// The child of a running job has started. A stop that came before it is
// delivered at once.
void attachJobChild(Job& job, pid_t pid);
// One output line of the job's child, framed as "data: <line>\n\n" (bytes
// unchanged, terminator removed).
void jobLine(Job& job, std::string_view event);
// The lines of one read of the child's pipes are all in: they go to the log
// in one write.
void jobReadDone(Job& job);
// Waits until the child has exited, then reaps it in one locked step with
// the job's bookkeeping, so a stop never signals a pid that was reused.
proc::ExitStatus reapJobChild(Job& job, pid_t pid);
// The job has ended; finalEvent is the text of its final event, code what a
// failure was ({"ok", ""} after a success). Its end is published, and its
// reply's reader leaves the bus.
void endJob(Job& job, std::string_view finalEvent, bool ok, proc::FailureCode code);

JobPtr findJob(int id);

// The signal names the API uses ("SIGINT").
std::string signalText(int sig);

// The job's record (compact JSON), as /api/jobs lists it and the start and
// end events carry it; dataNow, the data sessions now, gives a running job
// the sessions that appeared so far.
std::string jobRecord(const Job& job, const std::vector<std::string>* dataNow = nullptr);
// All jobs' records as one JSON array, newest first.
std::string jobList();
// Directory names directly inside data/, sorted.
std::vector<std::string> dataSessionNames();

// Escalating stop: SIGINT, SIGTERM after `step`, SIGKILL after another
// `step`, each sent to the child's process group. Returns when the job has
// ended or `killWait` after the SIGKILL. A second stop while one is under
// way waits for the same end.
struct StopOutcome {
  bool found = false;
  bool wasRunning = false;   // false: it had ended before the stop
  bool ended = false;        // it has ended by the time of the reply
  std::string signal;        // the last signal sent ("SIGTERM"), "" if none
  std::string end;           // its final event's text
};
StopOutcome stopJob(int id, std::chrono::milliseconds step = std::chrono::seconds(5),
                    std::chrono::milliseconds killWait = std::chrono::seconds(10));

// The server is stopping: no job starts from now on, every running job is
// stopped as stopJob does, all at once, and this returns when each has ended
// and its end is on disk, or at `deadline`. True when all are done.
bool stopAllJobs(std::chrono::steady_clock::time_point deadline);

// For a job stream: the start and end events of the jobs of this server's
// run with ids in (after, before), in order, as sent.
std::string jobEventsBetween(std::uint64_t after, std::uint64_t before);
// The ids of the running jobs.
std::vector<int> runningJobIds();

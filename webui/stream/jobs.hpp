#pragma once
// The job registry: every run and deploy is a job that the server keeps,
// whatever its client does. A job has an id, its kind and argument vector,
// its start time, its state and its newest output lines; its whole output
// goes to a log file under runs/ that outlives the process.
//
// One lock guards the registry and every job's changing state; it is held
// for bookkeeping only, never across a reply write, a file write or a wait
// for a child. One condition variable wakes the event streams and the stop
// requests on every change.
//
// Every change is an event with a number of its own, increasing across all
// jobs: "start", "line" and "end". An event stream replays the kept events
// after a given number and then follows new ones.
#include <sys/types.h>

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
#include "stream/job_log.hpp"

inline constexpr std::size_t kMaxRunningJobs = 64;
inline constexpr std::size_t kKeptLines = 10000;      // per job, in memory
// ... and at most this many bytes of them, so that long lines cannot make the
// registry's memory a multiple of the line count.
inline constexpr std::size_t kKeptBytes = 4u << 20;
inline constexpr std::size_t kKeptJobs = 100;         // history, on disk and listed
inline constexpr std::size_t kJobsWithOutput = 16;    // ended jobs whose lines stay in memory
inline constexpr const char* kRunsDir = "runs";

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
  bool live = false;  // started in this process's life (loaded from runs/ otherwise)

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
  std::vector<std::string> sessions;  // data sessions that appeared while it ran
  std::uint64_t lineCount = 0;        // every output line, kept or not
  JobEvent startEvent;
  JobEvent endEvent;
  std::uint64_t lastSeq = 0;   // the number of its newest event
  std::deque<JobEvent> lines;  // the newest kKeptLines (kKeptBytes at most)
  std::size_t keptBytes = 0;

  // Only the thread that relays the job's child touches the log.
  JobLog log;
};
using JobPtr = std::shared_ptr<Job>;

// Registers a running job. Fails with code EAGAIN when kMaxRunningJobs run
// already; nothing is started then.
Result<JobPtr> startJob(std::string kind, std::vector<std::string> argv, std::string_view echoText);
// The child of a running job has started. A stop that came before it is
// delivered at once.
void attachJobChild(Job& job, pid_t pid);
// One output line of the job's child (bytes unchanged, terminator removed).
void jobLine(Job& job, std::string_view text);
// Waits until the child has exited, then reaps it in one locked step with
// the job's bookkeeping, so a stop never signals a pid that was reused.
proc::ExitStatus reapJobChild(Job& job, pid_t pid);
// The job has ended; finalEvent is the text of its stream's final event.
void endJob(Job& job, std::string_view finalEvent, bool ok);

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

// Event stream cursor: what a subscriber has had.
struct EventCursor {
  std::uint64_t after = 0;  // every event up to this number was sent
  // A fresh subscriber (no Last-Event-ID) gets each kept job's start, the
  // lines of the running ones and the ends, but not the lines of ended jobs
  // before this number.
  std::uint64_t skipEndedLinesUpTo = 0;
};
// A cursor for a new subscriber: resume after `lastEventId`, or fresh.
EventCursor newCursor(std::optional<std::uint64_t> lastEventId);
// Follows the job events after the cursor on a flushed (chunked) reply
// until the client goes away: events as they come, in order, and a
// keep-alive comment after 15 s without any. Other threads send on the
// reply too while this runs (the threads of the jobs that publish); it is
// the caller's again when this returns.
void followJobEvents(Reply& reply, EventCursor cursor);

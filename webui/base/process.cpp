#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/fd.hpp"
#include "base/text.hpp"

extern char** environ;

namespace proc {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // Effective ids, as the kernel will judge the exec.
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// The standard signals by the names children's end descriptions use; the
// C library's texts differ in case and wording ("Killed", "Aborted").
const char* const kSignalNames[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};
constexpr int kSignalCount = static_cast<int>(sizeof kSignalNames / sizeof kSignalNames[0]);

std::string signalName(int sig) {
  if (sig > 0 && sig < kSignalCount) return kSignalNames[sig];
  const char* s = strsignal(sig);
  if (s == nullptr || *s == '\0') return "signal " + std::to_string(sig);
  std::string text(s);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

using Clock = std::chrono::steady_clock;

// After the kill, what is still in the pipe is read for this long at most: a
// descendant that left the process group may hold the write end for ever.
constexpr std::chrono::milliseconds kAfterKillGrace{2000};

int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads fd to its end, or until the deadline (when one is given), into out
// (or nowhere when out is null), keeping its first kCollectLimit bytes.
// Returns false when the deadline came first.
bool drain(int fd, std::string* out, std::optional<Clock::time_point> deadline) {
  char buf[16384];
  pollfd pfd{fd, POLLIN, 0};
  for (;;) {
    const int wait = deadline ? msUntil(*deadline) : -1;
    int n = poll(&pfd, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (n == 0) {
      if (deadline && Clock::now() >= *deadline) return false;
      continue;
    }
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;
    }
    if (got == 0) return true;
    if (out != nullptr && out->size() < kCollectLimit) {
      out->append(buf, std::min(static_cast<size_t>(got), kCollectLimit - out->size()));
    }
  }
}

// Waits until the child has ended (without reaping it) or the deadline has
// passed; false when the deadline came first.
bool awaitExit(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child to waitChild.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;  // no such child: nothing left to wait for
    }
    if (info.si_pid == pid) return true;
    if (Clock::now() >= deadline) return false;
    ::usleep(static_cast<useconds_t>(std::min(msUntil(deadline), 20)) * 1000);
  }
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string notFound = "exec: \"" + name + "\": executable file not found in $PATH";
  if (name.empty()) return Error{ENOENT, notFound};
  const char* env = getenv("PATH");
  if (env == nullptr || *env == '\0') return Error{ENOENT, notFound};
  std::string_view path(env);
  for (;;) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate = joinPath(dir, name);
    if (isExecutableFile(candidate)) {
      // The working directory is not a place to pick up programs from.
      if (dir[0] != '/') {
        return Error{0, "exec: \"" + name + "\": cannot run executable found relative to current directory"};
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Error{ENOENT, notFound};
}

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int stdoutFd,
                    int stderrFd) {
  Result<std::string> found = lookPath(program);
  if (!found) return found.error();
  const std::string& path = found.value();

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int err = posix_spawn_file_actions_init(&fa); err != 0) {
    return Error{err, "fork/exec " + path + ": " + errnoText(err)};
  }
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return Error{err, "fork/exec " + path + ": " + errnoText(err)};
  }
  int err = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) {
    err = stdoutFd < 0 ? posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0)
                       : posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  }
  if (err == 0) {
    err = stderrFd < 0 ? posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0)
                       : posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);
  }
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The server ignores SIGPIPE and its threads may block signals; a child
  // must start with the ordinary dispositions and an empty mask.
  sigset_t defaults;
  sigset_t emptyMask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&emptyMask);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &emptyMask);
  // A session of its own: no controlling terminal, so an ssh that wants to
  // ask something cannot reach the console the server was started from; and
  // a process group of its own, so that it can be stopped with everything it
  // started.
  if (err == 0) {
    err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  }

  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return Error{err, "fork/exec " + path + ": " + errnoText(err)};
  return pid;
}

namespace {

std::string signalText(const ExitStatus& s) {
  std::string text = signalName(s.signal);
  if (s.coreDumped) text += " (core dumped)";
  return text;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit status " + std::to_string(code);
  return "signal: " + signalText(*this);
}

FailureCode ExitStatus::failureCode() const {
  if (exited) return {"exit-status", std::to_string(code)};
  return {signal == SIGKILL ? "killed" : "signal", signalText(*this)};
}

FailureCode startFailureCode(const std::string& program, const Error& e) {
  // lookPath fails only for a name without "/", with ENOENT when no PATH
  // directory holds it and 0 when the match lies in a relative entry.
  if (program.find('/') == std::string::npos) {
    if (e.code == 0) return {"relative-path", program};
    if (e.code == ENOENT) return {"not-on-path", program};
  }
  switch (e.code) {
    case EACCES:
      return {"not-executable", program};
    case ENOENT:
      return {"missing", program};
    case ENOEXEC:
      return {"exec-format", program};
    default:
      return {"start-failed", program};
  }
}

ExitStatus waitChild(pid_t pid) {
  ExitStatus status;
  int raw = 0;
  for (;;) {
    if (waitpid(pid, &raw, 0) >= 0) break;
    if (errno == EINTR) continue;
    // The child is gone without a status (SIGCHLD ignored, say): a failure
    // whose cause is unknown, never a success.
    status.exited = true;
    status.code = -1;
    return status;
  }
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
    status.coreDumped = WCOREDUMP(raw);
  }
  return status;
}

std::string RunResult::failureText() const { return started ? status.describe() : startError; }

RunResult run(const std::string& program, const std::vector<std::string>& args, Capture capture,
              std::chrono::milliseconds timeLimit) {
  RunResult result;
  UniqueFd readEnd;
  UniqueFd writeEnd;
  const bool limited = timeLimit > std::chrono::milliseconds::zero();
  if (capture != Capture::None) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      result.startError = "pipe2: " + errnoText(errno);
      return result;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }
  int outFd = writeEnd.get();
  int errFd = capture == Capture::Combined ? writeEnd.get() : -1;
  Result<pid_t> pid = spawn(program, args, outFd, errFd);
  if (!pid) {
    result.startError = pid.error().message;
    return result;
  }
  result.started = true;
  // Only the child may hold the write end, or the read never sees its end.
  writeEnd.reset();
  if (limited) {
    const Clock::time_point deadline = Clock::now() + timeLimit;
    bool ended = readEnd ? drain(readEnd.get(), &result.output, deadline) : awaitExit(*pid, deadline);
    // A child may close its output and still run.
    if (ended && readEnd) ended = awaitExit(*pid, deadline);
    if (!ended) {
      result.timedOut = true;
      // The child leads its own process group (its own session): this ends
      // it and whatever it started that stayed in the group.
      ::kill(-*pid, SIGKILL);
      ::kill(*pid, SIGKILL);
      if (readEnd) drain(readEnd.get(), &result.output, Clock::now() + kAfterKillGrace);
    }
  } else if (readEnd) {
    drain(readEnd.get(), &result.output, std::nullopt);
  }
  result.status = waitChild(*pid);
  return result;
}

}  // namespace proc

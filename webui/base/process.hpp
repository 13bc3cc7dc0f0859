#pragma once
// The one place that starts programs: PATH lookup, posix_spawn without a
// shell, standard input from /dev/null, every descriptor above 2 closed in the
// child, the server's working directory and environment. Every child starts a
// session of its own, so it has no controlling terminal (nothing it runs can
// prompt on the operator's console) and leads its own process group. Every
// child started here must be waited for with waitChild.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace proc {

// PATH lookup of a name without "/": first directory holding a non-directory
// file the process may execute. Errors, as the stream shows them:
//   exec: "name": executable file not found in $PATH
//   exec: "name": cannot run executable found relative to current directory
// A name with "/" is returned unchanged.
Result<std::string> lookPath(const std::string& name);

// Starts program (looked up with lookPath) with argv = program, args...
// stdoutFd / stderrFd are dup'ed onto 1 and 2 in the child; -1 means
// /dev/null. The start failure text is lookPath's, or
//   fork/exec <path>: <errno text>
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int stdoutFd,
                    int stderrFd);

// Why a child did not start, or how it ended, for clients that explain
// failures in their own words: `code` is a stable name (the texts above are
// for people and may change), `detail` what the explanation names.
//   not-on-path, relative-path: detail the program as given
//   not-executable, missing, exec-format, start-failed: the file could not
//     be run (EACCES, ENOENT, ENOEXEC, anything else); detail the program
//   exit-status: detail the code in decimal
//   killed: ended by SIGKILL; signal: by another signal, detail its
//     description as describe() gives it
struct FailureCode {
  std::string code;
  std::string detail;
};

// For a start failure of spawn(program, ...).
FailureCode startFailureCode(const std::string& program, const Error& e);

struct ExitStatus {
  bool exited = false;   // normal exit with `code`
  int code = 0;
  int signal = 0;        // terminating signal when !exited
  bool coreDumped = false;
  bool success() const { return exited && code == 0; }
  // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)"
  std::string describe() const;
  // For an end that is no success.
  FailureCode failureCode() const;
};

// waitpid, retrying on EINTR.
ExitStatus waitChild(pid_t pid);

enum class Capture {
  Combined,    // stdout and stderr into one buffer, in write order
  StdoutOnly,  // stdout collected, stderr to /dev/null
  None,        // both to /dev/null
};

// Collected output beyond this is read and dropped, so a child that writes
// without end neither blocks nor fills the server's memory.
constexpr std::size_t kCollectLimit = 64 * 1024;

struct RunResult {
  bool started = false;
  bool timedOut = false;   // killed (with its process group) at the time limit
  std::string startError;  // when !started
  ExitStatus status;       // when started
  std::string output;      // collected output, its first kCollectLimit bytes
  bool success() const { return started && status.success(); }
  // The text that describes a failure: startError, or status.describe().
  std::string failureText() const;
};

// Starts, collects, waits. With a time limit above zero, a child still
// running when it has passed is killed with SIGKILL, together with its process
// group, and reported by its end ("signal: killed") with the output so far.
RunResult run(const std::string& program, const std::vector<std::string>& args, Capture capture,
              std::chrono::milliseconds timeLimit = std::chrono::milliseconds::zero());

}  // namespace proc

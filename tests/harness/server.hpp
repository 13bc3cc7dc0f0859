#pragma once
// The real server binary, started in a project for one test.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/project.hpp"

namespace harness {

class Server {
 public:
  // Starts bin/webui-server with the project as working directory, standard
  // output and error captured to files, and (waitReady) waits until port
  // 3334 accepts connections.
  explicit Server(const Project& project, bool waitReady = true);
  // The same with exactly this environment ("NAME=value" entries) instead of
  // the test's own.
  Server(const Project& project, bool waitReady, const std::vector<std::string>& environment);
  // SIGKILL and wait. A server that had already exited on its own fails the
  // test, with its exit status and what it wrote to standard error.
  ~Server();
  // Kills it now (SIGKILL) and waits, for a test that kills it on purpose.
  void kill();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;  // what it wrote to standard output so far
  std::string err() const;  // what it wrote to standard error so far
  // Waits for the process to exit; its exit status (WEXITSTATUS), or
  // nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // Child processes of the server still alive (zombies included, "Z").
  std::vector<std::pair<pid_t, char>> children() const;
  int openFdCount() const;  // entries of /proc/<pid>/fd

 private:
  const Project& project_;
  pid_t pid_ = -1;
  bool exited_ = false;
  void start(bool waitReady, char** envp);
  std::optional<int> exitStatus_;
  std::string logDir_;  // captured stdout/stderr, outside the project
};

}  // namespace harness

#include "harness/server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <thread>

#include "harness/internal.hpp"

extern char** environ;

namespace harness {

namespace {

// Captured output lives outside the project so listings in tests see only
// what the test put there.
std::string makeLogDir() {
  char tmpl[] = "/tmp/webui-log-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << sysError("mkdtemp");
    return "/tmp";
  }
  return tmpl;
}

}  // namespace

Server::Server(const Project& project, bool waitReady) : project_(project) { start(waitReady, environ); }

Server::Server(const Project& project, bool waitReady, const std::vector<std::string>& environment)
    : project_(project) {
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  start(waitReady, envp.data());
}

namespace {

// One request that every configuration answers without side effects; true
// once the first bytes of the answer arrive.
bool answersProbe(int fd) {
  const timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  constexpr std::string_view probe = "HEAD / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(probe.size())) return false;
  char buf[512];
  ssize_t n;
  do n = ::recv(fd, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

void Server::start(bool waitReady, char** envp) {
  logDir_ = makeLogDir();
  const Project& project = project_;
  const std::string bin = project.path("bin/webui-server");
  const std::string outPath = logDir_ + "/stdout";
  const std::string errPath = logDir_ + "/stderr";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, project.dir().c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The test runner may block or ignore signals; the server must start clean.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
  const int rc = posix_spawn(&pid_, bin.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "posix_spawn " << bin << ": " << std::strerror(rc);
    return;
  }
  if (!waitReady) return;

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Ready means answering, not merely listening: the kernel accepts
    // connections before the server's loop has opened its own descriptors,
    // and tests take their descriptor counts from this point.
    if (const int fd = connectTo(serverPort); fd >= 0) {
      const bool answered = answersProbe(fd);
      ::close(fd);
      if (answered) return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ADD_FAILURE() << "server exited before listening (status " << *exitStatus_ << ")\nstdout:\n"
                    << out() << "\nstderr:\n"
                    << err();
      return;
    }
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "server did not accept connections on port " << serverPort << " within 10 s\nstderr:\n"
                    << err();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Server::kill() {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  exitStatus_ = 128 + SIGKILL;
}

Server::~Server() {
  if (pid_ > 0 && !exited_) {
    // A server that went away in the middle of a test shows up as refused
    // connections; say how it ended, so the cause is in the test's output.
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      ADD_FAILURE() << "the server ended during the test: "
                    << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "exit status " + std::to_string(WEXITSTATUS(status)))
                    << "\nstderr:\n"
                    << err();
    }
  }
  kill();
  // In sanitizer builds the server is the sanitized binary; a report it
  // wrote fails the test even when every reply looked right.
  if (pid_ > 0) {
    const std::string log = err();
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                               "SUMMARY: UndefinedBehaviorSanitizer", ": runtime error: "}) {
      if (log.find(marker) != std::string::npos) {
        ADD_FAILURE() << "the server reported \"" << marker << "\":\n" << log;
        break;
      }
    }
  }
  if (!logDir_.empty() && logDir_ != "/tmp") removeTree(logDir_);
}

std::string Server::out() const { return readWhole(logDir_ + "/stdout"); }
std::string Server::err() const { return readWhole(logDir_ + "/stderr"); }

std::optional<int> Server::waitExit(std::chrono::milliseconds timeout) {
  if (exited_) return exitStatus_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitStatus_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::pair<pid_t, char>> Server::children() const {
  std::vector<std::pair<pid_t, char>> found;
  if (pid_ <= 0) return found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat = readWhole("/proc/" + std::string(e->d_name) + "/stat");
    // "pid (comm) S ppid ...": comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid_) found.emplace_back(static_cast<pid_t>(pid), state);
  }
  ::closedir(d);
  return found;
}

int Server::openFdCount() const {
  if (pid_ <= 0) return -1;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace harness

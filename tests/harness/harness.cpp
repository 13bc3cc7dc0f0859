#include "harness/harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned short serverPort = 3334;

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

void makeDirs(const std::string& path) {
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << sysError("mkdir " + cur);
      return;
    }
  }
}

// Removes a tree even where a test took permissions away.
void removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        removeTree(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  ::chmod(to.c_str(), mode);
  return ok;
}

// host and source: IPv4 or IPv6 literals; source may be empty.
int connectTo(unsigned short port, const std::string& host = "127.0.0.1", const std::string& source = "") {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return -1;
    addrLen = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
    addrLen = sizeof a;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!source.empty() && !v6) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  // A listener with a full backlog drops the handshake and a plain connect
  // would retry for minutes; a test must fail instead of hanging.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int r;
      while ((r = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (r == 0) {
        err = ETIMEDOUT;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Above the 30 s a hung board may hold a request, on a busy machine.
constexpr auto readTimeout = std::chrono::seconds(60);

}  // namespace

// ---------------------------------------------------------------- Project

Project::Project() : Project(WEBUI_SERVER_BIN) {}

Project::Project(const std::string& serverBinary) {
  char tmpl[] = "/tmp/webui-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << sysError("mkdtemp");
    return;
  }
  dir_ = tmpl;
  mkdir("bin");
  const std::string bin = path("bin/webui-server");
  // A hard link shares the inode and so the mode; a copy is the fallback
  // when /tmp is on another file system.
  if (::link(serverBinary.c_str(), bin.c_str()) != 0 && !copyFile(serverBinary, bin, 0755)) {
    ADD_FAILURE() << sysError("copy " + serverBinary);
  }
}

Project::~Project() {
  if (!dir_.empty()) removeTree(dir_);
}

std::string Project::path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

void Project::write(std::string_view rel, std::string_view content, mode_t mode) const {
  const std::string p = path(rel);
  if (const auto slash = p.rfind('/'); slash != std::string::npos) makeDirs(p.substr(0, slash));
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << sysError("open " + p);
    return;
  }
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << sysError("write " + p);
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  ::chmod(p.c_str(), mode);  // the umask must not change what the test asked for
}

std::string Project::read(std::string_view rel) const { return readWhole(path(rel)); }

bool Project::exists(std::string_view rel) const {
  struct stat st;
  return ::lstat(path(rel).c_str(), &st) == 0;
}

void Project::mkdir(std::string_view rel) const { makeDirs(path(rel)); }

void Project::stub(std::string_view name, std::string_view script) const {
  write("bin/venv/bin/" + std::string(name), script, 0755);
}

// ---------------------------------------------------------------- Server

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
    const int fd = connectTo(serverPort);
    if (fd >= 0) {
      ::close(fd);
      return;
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

// ---------------------------------------------------------------- Response

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool Response::has(std::string_view name) const { return count(name) > 0; }

int Response::count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------- Connection

Connection::Connection() {
  fd_ = connectTo(serverPort);
  if (fd_ < 0) ADD_FAILURE() << sysError("connect 127.0.0.1:3334");
}

Connection::Connection(const std::string& host, const std::string& source) {
  fd_ = connectTo(serverPort, host, source);
  if (fd_ < 0) ADD_FAILURE() << sysError("connect " + host + " port 3334 from " + (source.empty() ? "any" : source));
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::send(std::string_view bytes) {
  if (fd_ < 0) {
    ADD_FAILURE() << "send on a closed connection";
    return;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << sysError("send");
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends what arrives within the time left to pending_. 0: closed or
// failed, -1: timed out, else the byte count.
ssize_t Connection::fill(Clock::time_point deadline) {
  if (fd_ < 0) return 0;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    break;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return 0;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return n;
  }
}

bool Connection::parseHead(Response& r, Clock::time_point deadline) {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = fill(deadline);
    if (n == 0) {
      if (!pending_.empty()) ADD_FAILURE() << "connection closed inside a response head: " << pending_;
      return false;
    }
    if (n < 0) {
      ADD_FAILURE() << "timed out waiting for a response head; received so far: " << pending_;
      return false;
    }
  }
  const std::string head = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  r.raw = head;
  std::size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  const auto sp1 = statusLine.find(' ');
  if (sp1 == std::string::npos) {
    ADD_FAILURE() << "bad status line: " << statusLine;
    return false;
  }
  const auto sp2 = statusLine.find(' ', sp1 + 1);
  r.status = std::atoi(statusLine.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
  r.reason = sp2 == std::string::npos ? "" : statusLine.substr(sp2 + 1);
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos);
    if (next == pos || next == std::string::npos) break;
    const std::string_view line(head.data() + pos, next - pos);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimOws(line.substr(colon + 1))));
    }
    pos = next + 2;
  }
  r.chunked = r.header("Transfer-Encoding").find("chunked") != std::string::npos;
  return true;
}

// One chunk from pending_: 1 with data, 0 at the last chunk, -1 on failure.
int Connection::nextChunk(std::string& data, std::string* raw, Clock::time_point deadline) {
  std::size_t lineEnd;
  while ((lineEnd = pending_.find("\r\n")) == std::string::npos) {
    if (fill(deadline) <= 0) return -1;
  }
  const unsigned long size = std::strtoul(pending_.substr(0, lineEnd).c_str(), nullptr, 16);
  if (size == 0) {
    // Last chunk, optional trailers, blank line.
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n", lineEnd)) == std::string::npos &&
           pending_.compare(lineEnd, 2, "\r\n") != 0) {
      if (fill(deadline) <= 0) return -1;
    }
    std::size_t total = pending_.compare(lineEnd, 4, "\r\n\r\n") == 0 ? lineEnd + 4 : end + 4;
    if (raw != nullptr) raw->append(pending_, 0, total);
    pending_.erase(0, total);
    return 0;
  }
  while (pending_.size() < lineEnd + 2 + size + 2) {
    if (fill(deadline) <= 0) return -1;
  }
  data.assign(pending_, lineEnd + 2, size);
  const std::size_t total = lineEnd + 2 + size + 2;
  if (raw != nullptr) raw->append(pending_, 0, total);
  pending_.erase(0, total);
  return 1;
}

Response Connection::read(bool headRequest) {
  Response r;
  const auto deadline = Clock::now() + readTimeout;
  if (!parseHead(r, deadline)) return r;
  const bool noBody =
      headRequest || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (noBody) return r;
  if (r.chunked) {
    std::string data;
    for (;;) {
      const int got = nextChunk(data, &r.raw, deadline);
      if (got == 1) {
        r.body += data;
        continue;
      }
      if (got < 0) ADD_FAILURE() << "chunked body ended early; body so far: " << r.body;
      break;
    }
    return r;
  }
  if (r.has("Content-Length")) {
    const std::size_t len = std::strtoull(r.header("Content-Length").c_str(), nullptr, 10);
    while (pending_.size() < len) {
      const ssize_t n = fill(deadline);
      if (n <= 0) {
        ADD_FAILURE() << "body shorter than Content-Length " << len << ": got " << pending_.size();
        break;
      }
    }
    const std::size_t take = std::min(len, pending_.size());
    r.body = pending_.substr(0, take);
    pending_.erase(0, take);
    r.raw += r.body;
    return r;
  }
  // No framing: the body runs to the close.
  while (fill(deadline) > 0) {
  }
  r.body = pending_;
  r.raw += pending_;
  pending_.clear();
  return r;
}

std::string Connection::readAll() {
  const auto deadline = Clock::now() + readTimeout;
  while (fill(deadline) > 0) {
  }
  std::string all = std::move(pending_);
  pending_.clear();
  return all;
}

Response Connection::readHead() {
  Response r;
  parseHead(r, Clock::now() + readTimeout);
  return r;
}

std::optional<std::string> Connection::readChunk(std::chrono::milliseconds timeout) {
  std::string data;
  if (nextChunk(data, nullptr, Clock::now() + timeout) == 1) return data;
  return std::nullopt;
}

bool Connection::closedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (eof_) return true;
  for (;;) {
    const ssize_t n = fill(deadline);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// ---------------------------------------------------------------- helpers

Response request(std::string_view method, std::string_view target, std::string_view body,
                 std::string_view extra) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost:3334\r\n");
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append(extra).append("\r\n").append(body);
  Connection c;
  c.send(req);
  return c.read(method == "HEAD");
}

Response get(std::string_view target, std::string_view extra) { return request("GET", target, "", extra); }

Response head(std::string_view target, std::string_view extra) { return request("HEAD", target, "", extra); }

Response post(std::string_view target, std::string_view body, std::string_view contentType,
              std::string_view extra) {
  std::string headers;
  if (!contentType.empty()) headers.append("Content-Type: ").append(contentType).append("\r\n");
  headers.append(extra);
  return request("POST", target, body, headers);
}

Response raw(std::string_view bytes, bool headRequest) {
  Connection c;
  c.send(bytes);
  return c.read(headRequest);
}

std::vector<std::string> events(std::string_view body) {
  std::vector<std::string> out;
  std::string current;
  bool inEvent = false;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty()) {
      if (inEvent) out.push_back(current);
      current.clear();
      inEvent = false;
      continue;
    }
    if (line.rfind("data:", 0) == 0) {
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (inEvent) current.push_back('\n');
      current.append(value);
      inEvent = true;
    }
  }
  if (inEvent) out.push_back(current);
  return out;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool privateMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

MountGuard::~MountGuard() {
  if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
}

}  // namespace harness

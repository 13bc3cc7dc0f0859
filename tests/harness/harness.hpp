#pragma once
// Black-box test harness: a temporary project directory, the real server
// binary started in it (each test process runs in a private network
// namespace, see tests/netns-run), and a raw HTTP/1.1 client over a socket.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

// A fresh project root under /tmp with bin/webui-server (a copy of the built
// binary, so that bin/venv beside it is this project's). Removed at the end.
class Project {
 public:
  Project();
  // The same with another server binary (such as the short-deadline build).
  explicit Project(const std::string& serverBinary);
  ~Project();
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(std::string_view rel) const;  // dir + "/" + rel
  // Writes a file (parents created).
  void write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  std::string read(std::string_view rel) const;  // whole file; "" if missing
  bool exists(std::string_view rel) const;       // lstat succeeds
  void mkdir(std::string_view rel) const;        // with parents
  // An executable script at bin/venv/bin/<name>, found first on the server's
  // PATH (e.g. a recording "ssh", "make" or "git" stub).
  void stub(std::string_view name, std::string_view script) const;

 private:
  std::string dir_;
};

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

struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;                                          // de-chunked
  bool chunked = false;
  std::string raw;                                  // status line, headers and body bytes as received
  std::string header(std::string_view name) const;  // first value, case-insensitive, "" if none
  bool has(std::string_view name) const;
  int count(std::string_view name) const;
};

// One client connection to 127.0.0.1:3334.
class Connection {
 public:
  Connection();  // connects (fails the test on error)
  // To host (an IPv4 or IPv6 literal such as "::1"), from the local address
  // source when one is given ("127.0.0.2").
  explicit Connection(const std::string& host, const std::string& source = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  void send(std::string_view bytes);
  // Reads one response (Content-Length, chunked, or until close). headRequest:
  // the response carries no body. An interim 1xx response is returned as it
  // is; call read() again for the final one.
  Response read(bool headRequest = false);
  // Reads until the peer closes; returns everything.
  std::string readAll();
  // For event streams: reads the status line and headers, then returns.
  Response readHead();
  // After readHead on a chunked reply: the next complete chunk's data, or
  // nullopt at the end of the body / on close / on timeout.
  std::optional<std::string> readChunk(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();
  int fd() const { return fd_; }

 private:
  ssize_t fill(std::chrono::steady_clock::time_point deadline);
  bool parseHead(Response& r, std::chrono::steady_clock::time_point deadline);
  int nextChunk(std::string& data, std::string* raw, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

// One request on a new connection. extra: further header lines, each ending
// in "\r\n".
Response get(std::string_view target, std::string_view extra = "");
Response head(std::string_view target, std::string_view extra = "");
Response post(std::string_view target, std::string_view body,
              std::string_view contentType = "application/json", std::string_view extra = "");
Response request(std::string_view method, std::string_view target, std::string_view body = "",
                 std::string_view extra = "");
// Sends raw bytes on a new connection and reads one response.
Response raw(std::string_view bytes, bool headRequest = false);

// The "data: ..." events of an event-stream body, in order, without the
// "data: " prefix and the blank line.
std::vector<std::string> events(std::string_view body);

// Moves this test process into a private mount namespace (mounts it makes
// afterwards stay private to it and the server it starts). False when the
// system refuses.
bool privateMountNamespace();

// Unmounts path at the end of a test, whatever happened in between.
struct MountGuard {
  std::string path;
  ~MountGuard();
};

// Polls until pred() is true or the timeout passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace harness

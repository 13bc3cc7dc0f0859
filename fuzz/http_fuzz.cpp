// Raw bytes of one connection (pipelined requests, bodies of any framing,
// 100-continue, bodies left unread) through the server's own connection
// code over a socket pair: the head parser, the body reader, the drain, the
// reply writer, and the panel's route table as the server builds it. The
// endpoints that start processes, reach boards or delete files are
// stand-ins that read the body; so is the jobs' event stream, which would
// never end.
// Checked on every input:
// - every path the file server resolves stays below its tree root;
// - no reply carries the name or content of a file outside the roots;
// - every reply head is well formed: CRLF lines only, so nothing from the
//   request can start a header line of its own; every body is framed as its
//   head says.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "auth/auth.hpp"
#include "auth/tokens.hpp"
#include "routes.hpp"
#include "server/connection.hpp"
#include "server/file_server.hpp"
#include "server/file_server_parts.hpp"
#include "server/form_file.hpp"
#include "server/replies.hpp"
#include "server/reply.hpp"
#include "server/request.hpp"
#include "server/router.hpp"

namespace {

// Never compared against anything, so the fuzzer cannot learn them; a reply
// that holds one has read outside the roots.
constexpr std::string_view kSecretName = "outside-9d41e7.txt";
constexpr std::string_view kSecretContent = "MARKER-OUTSIDE-5c0b3a17";

void writeFile(const std::string& path, std::string_view content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  close(fd);
}

void makeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) std::abort();
}

// Wraps a file server and checks where it is about to look, the way it
// sees the path (after the prefix stripper, with a leading "/").
Handler checkedTree(const std::string& root) {
  return [root, next = fileServer(root)](Reply& reply, const Request& request) {
    std::string url = request.path;
    if (url.empty() || url.front() != '/') url.insert(0, "/");
    if (url.find('\0') == std::string::npos) {
      std::string full;
      treeFilePath(full, root, url);
      if (!full.starts_with(root)) std::abort();
      const std::string_view below = std::string_view(full).substr(root.size());
      if (!below.empty() && below.front() != '/') std::abort();
      if (below == "/.." || below.starts_with("/../") || below.find("/../") != std::string_view::npos ||
          below.ends_with("/.."))
        std::abort();
    }
    next(reply, request);
  };
}

void drainingStandIn(Reply& reply, const Request& request) {
  char buf[4096];
  std::size_t total = 0;
  for (;;) {
    auto n = request.readSome(buf, sizeof buf);
    if (!n) {
      replyError(reply, 400, "Bad Request");
      return;
    }
    if (*n == 0) break;
    total += *n;
  }
  replyText(reply, std::to_string(total));
}

void uploadStandIn(Reply& reply, const Request& request) {
  multipart::Limits limits;
  limits.memoryBytes = 256;
  auto form = multipart::readFormFile(request, "file", limits);
  if (!form) {
    replyError(reply, 400, form.error().message);
    return;
  }
  replyText(reply, std::to_string(form->content.size));
}

std::string projectDir;

const Router& router() {
  static const Router r = [] {
    RouteEndpoints e;
    e.run = e.deploy = e.kill = e.checkDevice = e.reboot = e.version = e.deleteAllData = e.sessions =
        e.jobEvents = e.events = drainingStandIn;
    e.upload = uploadStandIn;
    e.tree = [](std::string root) { return checkedTree(projectDir + "/" + root); };
    return buildRoutes(e);
  }();
  return r;
}

// The head must be a status line and header lines, each ended by CRLF, with
// no CR or LF anywhere else. Returns the head's length (with the blank line).
std::size_t checkHead(std::string_view out) {
  const auto end = out.find("\r\n\r\n");
  if (end == std::string_view::npos || !out.starts_with("HTTP/1.")) std::abort();
  std::string_view head = out.substr(0, end + 2);
  bool first = true;
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) std::abort();
    if (!first) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) std::abort();
      for (char c : line.substr(0, colon))
        if (c <= ' ' || c >= 0x7f) std::abort();
    }
    first = false;
    head.remove_prefix(eol + 2);
  }
  return end + 4;
}

std::string_view headerValue(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    const std::string_view rest = head.substr(pos);
    if (rest.size() > name.size() && rest[name.size()] == ':' &&
        strncasecmp(rest.data(), name.data(), name.size()) == 0) {
      std::string_view v = rest.substr(name.size() + 1, rest.find("\r\n") - name.size() - 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return v;
    }
  }
  return {};
}

// Walks the replies one after another. The last one may be cut short (the
// connection closed); none may be framed other than its head says.
void checkReplies(std::string_view out) {
  while (!out.empty()) {
    const std::size_t headLen = checkHead(out);
    const std::string_view head = out.substr(0, headLen);
    out.remove_prefix(headLen);
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    if (status < 200 || status == 204 || status == 304) continue;
    // A HEAD reply carries a length but no body; the next reply follows.
    if (out.starts_with("HTTP/1.1 ")) continue;
    if (headerValue(head, "Transfer-Encoding") == "chunked") {
      for (;;) {
        const auto eol = out.find("\r\n");
        if (eol == std::string_view::npos) return;
        const std::size_t size = std::strtoull(std::string(out.substr(0, eol)).c_str(), nullptr, 16);
        out.remove_prefix(eol + 2);
        if (out.size() < size + 2) return;
        if (out.substr(size, 2) != "\r\n") std::abort();
        out.remove_prefix(size + 2);
        if (size == 0) break;
      }
      continue;
    }
    const std::string_view length = headerValue(head, "Content-Length");
    if (length.empty()) return;  // the body runs to the close
    const std::size_t n = std::strtoull(std::string(length).c_str(), nullptr, 10);
    if (out.size() < n) return;
    out.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/http-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  static const std::string base = tmpl;
  // The temporary tree goes when the fuzzer ends normally.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  });
  // base/outside-*.txt and base/project/outside-*.txt lie beside the trees.
  writeFile(base + "/" + std::string(kSecretName), kSecretContent);
  projectDir = base + "/project";
  const std::string& project = projectDir;
  makeDir(project);
  writeFile(project + "/" + std::string(kSecretName), kSecretContent);
  makeDir(project + "/webui");
  makeDir(project + "/webui/static");
  writeFile(project + "/webui/static/index.html", "<!doctype html><title>panel</title>\n");
  writeFile(project + "/webui/static/app.js", "console.log('panel');\n");
  makeDir(project + "/webui/static/assets");
  writeFile(project + "/webui/static/assets/a b%.css", "body{}\n");
  makeDir(project + "/data");
  makeDir(project + "/data/2024-01-31_09-05-07");
  writeFile(project + "/data/2024-01-31_09-05-07/trace.csv", "t,v\n0,1\n");
  writeFile(project + "/data/2024-01-31_09-05-07/plot.png", "\x89PNG\r\n\x1a\n");
  makeDir(project + "/data/empty");
  // The configuration and board-list endpoints are real; they write here.
  if (chdir(project.c_str()) != 0) std::abort();
  authPassword.clear();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool secretInInput =
      input.find(kSecretName) != std::string_view::npos || input.find(kSecretContent) != std::string_view::npos;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The client: sends the input, ends its side, and takes every reply byte.
  std::string out;
  std::thread client([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = send(fds[1], rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    shutdown(fds[1], SHUT_WR);
    char buf[16384];
    for (;;) {
      const ssize_t n = recv(fds[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[1]);
  });
  ServerLimits limits;
  limits.ioDeadline = std::chrono::seconds(5);
  serveConnection(fds[0], router(), "127.0.0.1", limits);
  client.join();
  // A successful login stores a token; the table must not grow across runs.
  authTokens.clear();
  checkReplies(out);
  if (!secretInInput &&
      (out.find(kSecretName) != std::string::npos || out.find(kSecretContent) != std::string::npos))
    std::abort();
  return 0;
}

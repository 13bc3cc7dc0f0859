// Raw bytes of one connection (pipelined requests, bodies of any framing)
// through Beast's request parser into Request, then through the router with
// the panel's route table: the gate, the login endpoints, both static trees
// with their wrappers. Endpoints that start processes or rewrite the
// project's files are stand-ins that read the body.
// Checked on every request:
// - every path the file server resolves stays below its tree root;
// - no reply carries the name or content of a file outside the roots;
// - the reply head is well formed: CRLF lines only, so nothing from the
//   request can start a header line of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "auth/tokens.hpp"
#include "server/file_server.hpp"
#include "server/file_server_parts.hpp"
#include "server/middleware.hpp"
#include "server/multipart.hpp"
#include "server/replies.hpp"
#include "server/reply.hpp"
#include "server/request.hpp"
#include "server/router.hpp"

namespace {

namespace http = boost::beast::http;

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

Router makeRouter() {
  Router r;
  r.add("/login", loginPageHandler);
  r.add("/api/login", loginAPIHandler);
  r.add("/", authMiddleware(noCacheMiddleware(checkedTree(projectDir + "/webui/static"))));
  for (const char* p : {"/api/config", "/api/run", "/api/kill", "/api/version", "/api/devices", "/api/devices/check",
                        "/api/deploy", "/api/data", "/api/data/delete_all", "/api/devices/reboot"})
    r.add(p, authMiddleware(drainingStandIn));
  r.add("/api/tx/upload", authMiddleware(uploadStandIn));
  r.add("/data/", authMiddleware(stripPrefixMiddleware("/data/", checkedTree(projectDir + "/data"))));
  return r;
}

const Router& router() {
  static const Router r = makeRouter();
  return r;
}

// The head must be a status line and header lines, each ended by CRLF, with
// no CR or LF anywhere else.
void checkHead(std::string_view out) {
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
}

struct Conn {
  std::string_view rest;  // input not yet given to the parser
  http::request_parser<http::string_body>* parser = nullptr;
  std::size_t bodyTaken = 0;
  bool broken = false;

  // Feeds the parser until it has more body bytes, is done, or fails.
  bool feed() {
    auto& p = *parser;
    if (p.is_done()) return false;
    boost::beast::error_code ec;
    if (rest.empty()) {
      p.put_eof(ec);
      broken = true;
      return false;
    }
    const std::size_t used = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == http::error::need_more) {
      if (used == 0) rest = {};  // the rest is too short to parse: it ends early
      return true;
    }
    if (ec || used == 0) {
      broken = true;
      return false;
    }
    return true;
  }

  Result<std::size_t> read(char* buf, std::size_t n) {
    for (;;) {
      std::string& body = parser->get().body();
      if (bodyTaken < body.size()) {
        const std::size_t k = std::min(n, body.size() - bodyTaken);
        std::memcpy(buf, body.data() + bodyTaken, k);
        bodyTaken += k;
        return k;
      }
      if (parser->is_done()) return std::size_t{0};
      if (broken || !feed()) {
        if (parser->is_done()) continue;
        return Error{EPIPE, "unexpected EOF"};
      }
    }
  }
};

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
  authPassword.clear();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool secretInInput =
      input.find(kSecretName) != std::string_view::npos || input.find(kSecretContent) != std::string_view::npos;
  Conn conn{input};
  for (int i = 0; i < 32 && !conn.rest.empty(); ++i) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1 << 20);
    conn.parser = &parser;
    conn.bodyTaken = 0;
    boost::beast::error_code ec;
    while (!parser.is_header_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(conn.rest.data(), conn.rest.size()), ec);
      conn.rest.remove_prefix(used);
      if (ec || used == 0) break;
    }
    if (!parser.is_header_done()) break;

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.versionMinor = msg.version() == 10 ? 0 : 1;
    if (!req.setTarget(std::string_view(msg.target().data(), msg.target().size()))) break;
    for (const auto& field : msg)
      req.headers.add(std::string_view(field.name_string().data(), field.name_string().size()),
                      std::string_view(field.value().data(), field.value().size()));
    BodyReader reader = [&conn](char* buf, std::size_t n) { return conn.read(buf, n); };
    if (!parser.is_done()) req.body = &reader;

    std::string out;
    {
      Reply reply(&out, req.method == "HEAD");
      router().serve(reply, req);
      reply.finish();
    }
    checkHead(out);
    if (!secretInInput && (out.find(kSecretName) != std::string::npos ||
                           out.find(kSecretContent) != std::string::npos))
      std::abort();
    {
      // A successful login stores a token; the table must not grow across runs.
      std::lock_guard lock(tokensMutex);
      authTokens.clear();
    }
    while (!parser.is_done() && !conn.broken && conn.feed()) {
    }
    if (!parser.is_done()) break;
  }
  return 0;
}

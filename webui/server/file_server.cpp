#include "server/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "server/file_server_parts.hpp"
#include "server/replies.hpp"

namespace {

// A rooted path with no empty, "." or ".." element, so it can be joined to
// the root as it is.
bool isCleanRooted(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::size_t i = 1;
  while (i <= p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view elem = p.substr(i, end - i);
    if (elem == "." || elem == ".." || (elem.empty() && end != p.size())) return false;
    i = end + 1;
  }
  return true;
}

void serveOpenError(Reply& reply, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      serveFileError(reply, 404, "404 page not found");
      return;
    case EACCES:
    case EPERM:
      serveFileError(reply, 403, "403 Forbidden");
      return;
    default:
      serveFileError(reply, 500, "500 Internal Server Error");
  }
}

// O_NONBLOCK keeps a FIFO placed in the tree from stalling the open.
constexpr int openFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

void serveTree(const std::string& root, Reply& reply, const Request& request) {
  std::string_view url = request.path;
  std::string rooted;
  if (url.empty() || url.front() != '/') {
    rooted = "/" + std::string(url);
    url = rooted;
  }
  if (endsWith(url, "/index.html")) {
    localRedirect(reply, request, "./");
    return;
  }
  // A NUL would cut the name short inside the system call.
  if (url.find('\0') != std::string_view::npos) {
    serveFileError(reply, 404, "404 page not found");
    return;
  }

  thread_local std::string full;
  treeFilePath(full, root, url);

  UniqueFd file(open(full.c_str(), openFlags));
  if (file.get() < 0) {
    serveOpenError(reply, errno);
    return;
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0) {
    serveOpenError(reply, errno);
    return;
  }
  const bool isDir = S_ISDIR(st.st_mode);
  if (!isDir && !S_ISREG(st.st_mode)) {
    // Devices, FIFOs and sockets have no bytes to serve.
    serveFileError(reply, 404, "404 page not found");
    return;
  }

  if (isDir && url.back() != '/') {
    localRedirect(reply, request, relativeRef(pathBase(url)) + "/");
    return;
  }
  if (!isDir && url.back() == '/') {
    const std::string base = pathBase(url);
    if (base == "/" || base == ".") {
      serveFileError(reply, 500, "http: attempting to traverse a non-directory");
      return;
    }
    localRedirect(reply, request, "../" + escapePath(base));
    return;
  }

  if (isDir) {
    UniqueFd index(openat(file.get(), "index.html", openFlags));
    struct stat indexSt {};
    if (index.get() >= 0 && fstat(index.get(), &indexSt) == 0 && S_ISREG(indexSt.st_mode)) {
      serveFileContent(reply, request, index.get(), indexSt, "index.html");
      return;
    }
    serveDirListing(reply, request, file.release(), st, full);
    return;
  }
  serveFileContent(reply, request, file.get(), st, pathBase(full));
}

}  // namespace

void treeFilePath(std::string& out, std::string_view root, std::string_view url) {
  // Cleaned while still rooted, so no ".." can climb above the root.
  out.assign(root.empty() ? "." : root);
  if (isCleanRooted(url)) {
    out.append(url.size() > 1 && url.back() == '/' ? url.substr(0, url.size() - 1) : url);
  } else {
    out.append(cleanPath(url));
  }
}

void serveFileError(Reply& reply, int status, std::string_view message) {
  Headers& h = reply.headers();
  h.del("Cache-Control");
  h.del("Content-Encoding");
  h.del("Etag");
  h.del("Last-Modified");
  replyError(reply, status, message);
}

std::string relativeRef(std::string_view name) {
  std::string ref = escapePath(name);
  const std::size_t colon = ref.find(':');
  if (colon != std::string::npos && colon < ref.find('/')) ref.insert(0, "./");
  return ref;
}

void localRedirect(Reply& reply, const Request& request, std::string location) {
  if (!request.rawQuery.empty()) {
    location.push_back('?');
    location.append(request.rawQuery);
  }
  reply.headers().set("Location", location);
  reply.writeHeader(301);
}

Handler fileServer(std::string root) {
  return [root = std::move(root)](Reply& reply, const Request& request) { serveTree(root, reply, request); };
}

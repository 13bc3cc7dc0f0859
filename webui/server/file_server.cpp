#include "server/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/fd.hpp"
#include "base/fsutil.hpp"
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

// Small files of the trees, kept in memory while they stay as they were:
// serving one then costs a stat instead of an open, a read and a close. A
// file is taken in only once it has been left alone for a moment (see
// FileStamp::settled), and served only while a stat gives its stamp.
class SmallFiles {
 public:
  static constexpr std::size_t maxFileBytes = 64 * 1024;
  static constexpr std::size_t maxTotalBytes = 4 * 1024 * 1024;

  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const std::string> bytes;
  };

  // What is kept for path, if anything (bytes null otherwise).
  Entry find(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const auto it = files_.find(path);
    return it == files_.end() ? Entry{} : it->second;
  }

  // Drops what is kept for path, unless it was replaced meanwhile.
  void drop(const std::string& path, const std::shared_ptr<const std::string>& bytes) {
    const std::lock_guard lock(mutex_);
    const auto it = files_.find(path);
    if (it == files_.end() || it->second.bytes != bytes) return;
    total_ -= it->second.bytes->size();
    files_.erase(it);
  }

  void keep(const std::string& path, const FileStamp& stamp, std::shared_ptr<const std::string> bytes) {
    const std::lock_guard lock(mutex_);
    if (const auto it = files_.find(path); it != files_.end()) {
      total_ -= it->second.bytes->size();
      files_.erase(it);
    }
    // Full: start again rather than track what was used when.
    if (total_ + bytes->size() > maxTotalBytes) {
      files_.clear();
      total_ = 0;
    }
    total_ += bytes->size();
    files_.emplace(path, Entry{stamp, std::move(bytes)});
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> files_;
  std::size_t total_ = 0;
};

SmallFiles smallFiles;

// The open file's bytes, read whole, when it is small and settled enough to
// keep.
std::shared_ptr<const std::string> readToKeep(int fd, const struct stat& st, const std::string& path) {
  if (st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > SmallFiles::maxFileBytes) return nullptr;
  const FileStamp stamp = FileStamp::of(st);
  if (!stamp.settled()) return nullptr;
  auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(st.st_size), '\0');
  const auto n = readFully(fd, bytes->data(), bytes->size(), 0);
  if (!n || *n != bytes->size()) return nullptr;
  smallFiles.keep(path, stamp, bytes);
  return bytes;
}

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

  // Only a path that is kept costs the stat that checks it.
  if (url.back() != '/') {
    if (const SmallFiles::Entry kept = smallFiles.find(full); kept.bytes) {
      struct stat st {};
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && FileStamp::of(st) == kept.stamp) {
        serveFileContent(reply, request, FileBytes{.data = *kept.bytes}, st, pathBase(full));
        return;
      }
      smallFiles.drop(full, kept.bytes);
    }
  }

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
      serveFileContent(reply, request, FileBytes{.fd = index.get()}, indexSt, "index.html");
      return;
    }
    serveDirListing(reply, request, file.release(), st, full);
    return;
  }
  if (const auto kept = readToKeep(file.get(), st, full)) {
    serveFileContent(reply, request, FileBytes{.data = *kept}, st, pathBase(full));
    return;
  }
  serveFileContent(reply, request, FileBytes{.fd = file.get()}, st, pathBase(full));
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
  reply.headers().set("Location", keepingQuery(std::move(location), request));
  reply.writeHeader(301);
}

Handler fileServer(std::string root) {
  return [root = std::move(root)](Reply& reply, const Request& request) { serveTree(root, reply, request); };
}

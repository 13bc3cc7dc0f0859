// One data session at a time: DELETE removes it, GET of "<name>.zip" streams
// it as a zip archive. A session is a directory directly inside data/; the
// name comes from the path and may not lead anywhere else, and no link is
// followed, neither the session itself nor anything inside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "files/archive_library.hpp"
#include "files/endpoints.hpp"
#include "server/replies.hpp"

namespace {

constexpr std::string_view kPrefix = "/api/sessions/";
constexpr std::string_view kZipSuffix = ".zip";
// Deeper trees than this are not what a recording makes; they are left out.
constexpr int kMaxDepth = 16;
constexpr std::size_t kFlushAt = 64 * 1024;

bool validSessionName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// True when data/<name> is a directory itself, not a link to one.
bool isSessionDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Entry {
  std::string name;
  unsigned char type;
};

// The entries of an open directory, sorted by name; the descriptor stays open.
std::vector<Entry> readEntries(int dirFd) {
  std::vector<Entry> out;
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return out;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(Entry{std::string(n), e->d_type});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Sends what libarchive writes straight into the reply, in chunks.
struct ZipSink {
  Reply* reply;
  std::size_t pending = 0;
};

la_ssize_t sinkWrite(struct archive*, void* data, const void* buffer, size_t length) {
  auto* sink = static_cast<ZipSink*>(data);
  if (!sink->reply->write(std::string_view(static_cast<const char*>(buffer), length))) return -1;
  sink->pending += length;
  if (sink->pending >= kFlushAt) {
    sink->pending = 0;
    if (!sink->reply->flush()) return -1;
  }
  return static_cast<la_ssize_t>(length);
}

class ZipWriter {
 public:
  ZipWriter(const ArchiveLibrary& lib, Reply& reply) : lib_(lib), sink_{&reply}, a_(lib.write_new()) {
    lib_.write_set_format_zip(a_);
    lib_.write_set_options(a_, "zip:hdrcharset=UTF-8");
    // No blocking and no padding: every piece goes out as it is made.
    lib_.write_set_bytes_per_block(a_, 0);
    lib_.write_set_bytes_in_last_block(a_, 1);
  }
  ~ZipWriter() { lib_.write_free(a_); }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  bool open() { return lib_.write_open(a_, &sink_, nullptr, sinkWrite, nullptr) == ARCHIVE_OK; }
  const char* error() { return lib_.error_string(a_); }

  // Adds the tree below dirFd as prefix/...; false when the archive cannot go on.
  bool addTree(int dirFd, const std::string& prefix, int depth) {
    for (const Entry& e : readEntries(dirFd)) {
      const int fd = ::openat(dirFd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;  // links (ELOOP), vanished or unreadable entries are left out
      struct stat st {};
      bool ok = true;
      if (::fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode)) {
          ok = addFile(fd, st, prefix + e.name);
        } else if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
          ok = addTree(fd, prefix + e.name + "/", depth + 1);
        }
      }
      ::close(fd);
      if (!ok) return false;
    }
    return true;
  }

  bool close() { return lib_.write_close(a_) == ARCHIVE_OK; }

 private:
  bool addFile(int fd, const struct stat& st, const std::string& path) {
    archive_entry* entry = lib_.entry_new();
    lib_.entry_set_pathname_utf8(entry, path.c_str());
    lib_.entry_set_filetype(entry, AE_IFREG);
    lib_.entry_set_perm(entry, 0644);
    lib_.entry_set_size(entry, st.st_size);
    lib_.entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const int rc = lib_.write_header(a_, entry);
    lib_.entry_free(entry);
    if (rc < ARCHIVE_WARN) return false;
    // Exactly the size announced: a file still growing is cut at it, one that
    // shrank makes the archive fail rather than hold a wrong entry.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::vector<char> buf(kFlushAt);
    off_t left = st.st_size;
    while (left > 0) {
      const ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(buf.size()))));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        logLine("Zip of " + path + " failed: the file shrank or could not be read");
        return false;
      }
      if (lib_.write_data(a_, buf.data(), static_cast<std::size_t>(n)) < 0) return false;
      left -= n;
    }
    return lib_.write_finish_entry(a_) >= ARCHIVE_WARN;
  }

  const ArchiveLibrary& lib_;
  ZipSink sink_;
  struct archive* a_;
};

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      appendPercentEscape(out, c);
    }
  }
  return out;
}

// A plain ASCII fallback name plus the exact one (RFC 6266, RFC 8187).
std::string attachment(std::string_view file) {
  std::string plain;
  for (unsigned char c : file) plain.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? static_cast<char>(c) : '_');
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + percentEncode(file);
}

void zipSession(Reply& reply, const std::string& name) {
  const std::string path = "data/" + name;
  const int dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      replyError(reply, 404, "No such session");
    } else {
      replyError(reply, 500, "open " + path + ": " + std::strerror(errno));
    }
    return;
  }
  std::string loadError;
  const ArchiveLibrary* lib = archiveLibrary(loadError);
  if (lib == nullptr) {
    ::close(dirFd);
    logLine("Zip of " + path + " failed: " + loadError);
    replyError(reply, 500, "Could not write the archive");
    return;
  }
  reply.headers().set("Content-Type", "application/zip");
  reply.headers().set("Content-Disposition", attachment(name + ".zip"));
  reply.headers().set("Cache-Control", "no-store");
  ZipWriter zip(*lib, reply);
  bool ok = zip.open();
  if (ok) ok = zip.addTree(dirFd, name + "/", 0);
  if (ok) ok = zip.close();
  ::close(dirFd);
  if (ok) {
    reply.flush();
    return;
  }
  if (!reply.failed()) logLine("Zip of " + path + " failed: " + std::string(zip.error() ? zip.error() : "write failed"));
  // The status has gone out with the first bytes; a cut-off body is the only
  // honest way left to say that the archive is incomplete.
  if (reply.headerWritten()) {
    reply.abandon();
  } else {
    replyError(reply, 500, "Could not write the archive");
  }
}

void deleteSession(Reply& reply, const std::string& name) {
  const std::string path = "data/" + name;
  if (!isSessionDir(path)) {
    replyError(reply, 404, "No such session");
    return;
  }
  // removeAll works below descriptors opened without following links, so a
  // link inside the session is removed itself, never what it points at.
  if (Error e = removeAll(path); failed(e)) {
    logLine("Failed to delete " + path + ": " + e.message);
    replyError(reply, 500, "Failed to delete " + path + ": " + e.message);
    return;
  }
  replyText(reply, "Session deleted");
}

}  // namespace

void sessionHandler(Reply& reply, const Request& request) {
  std::string_view rest = request.path;
  rest.remove_prefix(std::min(rest.size(), kPrefix.size()));
  // The route table lets only GET and DELETE through.
  if (request.method == "DELETE") {
    if (!validSessionName(rest)) {
      replyError(reply, 400, "Invalid session name");
      audit::recordReply(request, "session-delete", reply, {{"session", std::string(rest)}});
      return;
    }
    deleteSession(reply, std::string(rest));
    audit::recordReply(request, "session-delete", reply, {{"session", std::string(rest)}});
    return;
  }
  if (request.method == "GET" && rest.ends_with(kZipSuffix)) {
    rest.remove_suffix(kZipSuffix.size());
    if (!validSessionName(rest)) {
      replyError(reply, 400, "Invalid session name");
      return;
    }
    zipSession(reply, std::string(rest));
    return;
  }
  // A session itself can only be deleted; only its archive can be fetched.
  replyMethodNotAllowed(reply);
}

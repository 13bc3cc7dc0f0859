#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/file_server_parts.hpp"
#include "server/http_date.hpp"
#include "server/replies.hpp"

namespace {

struct Entry {
  std::string name;
  bool dir;
};

// Reads every entry of the directory; closes dirFd on all paths. On failure
// returns the errno and leaves entries unspecified.
int readEntries(int dirFd, std::vector<Entry>& entries) {
  DIR* dir = fdopendir(dirFd);
  if (dir == nullptr) {
    const int err = errno;
    close(dirFd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(Entry{std::string(name), isDir});
  }
  closedir(dir);
  return err;
}

}  // namespace

void serveDirListing(Reply& reply, const Request& request, int dirFd, const struct stat& st,
                     const std::string& dirPath) {
  if (notModifiedSince(request, st.st_mtim.tv_sec)) {
    close(dirFd);
    writeNotModified(reply);
    return;
  }
  std::vector<Entry> entries;
  if (const int err = readEntries(dirFd, entries); err != 0) {
    logLine("http: error reading directory: " + fileError("readdirent", dirPath, err));
    // Unlike a failed open, nothing of a file was set here to take back: the
    // reply keeps every header it had, the front end's no-cache ones too.
    replyError(reply, 500, "Error reading directory");
    return;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (Entry& e : entries) {
    if (e.dir) e.name.push_back('/');
    body.append("<a href=\"");
    body.append(htmlEscape(relativeRef(e.name)));
    body.append("\">");
    body.append(htmlEscape(e.name));
    body.append("</a>\n");
  }
  body.append("</pre>\n");

  char date[32];
  reply.headers().set("Last-Modified", formatHttpDate(st.st_mtim.tv_sec, date));
  reply.headers().set("Content-Type", "text/html; charset=utf-8");
  reply.writeHeader(200);
  reply.write(body);
}

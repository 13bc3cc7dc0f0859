#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "files/endpoints.hpp"
#include "server/replies.hpp"

namespace {

// UTC, so the browser can show it in the operator's own time zone.
std::string isoTime(const struct timespec& t) {
  struct tm tm {};
  gmtime_r(&t.tv_sec, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

const char* typeName(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "directory";
  return "other";
}

}  // namespace

// What waveforms/ holds: each entry's name, type, size and modification
// time. Entries are described by what they point at, since an upload writes
// through a link too; a dangling link shows as "other".
void waveformsHandler(Reply& reply, const Request&) {
  auto entries = listDir("waveforms");
  json::Array list;
  if (!entries) {
    if (entries.error().code != ENOENT) {
      replyError(reply, 500, entries.error().message);
      return;
    }
  } else {
    for (const auto& entry : *entries) {
      // An upload under way is not a waveform yet.
      if (isReplacementTemporary(entry.name)) continue;
      const std::string path = "waveforms/" + entry.name;
      struct stat st {};
      json::Object item{{"name", entry.name}};
      if (::stat(path.c_str(), &st) != 0) {
        item["type"] = "other";
        item["size"] = 0;
        item["modified"] = nullptr;
      } else {
        item["type"] = typeName(st.st_mode);
        item["size"] = static_cast<double>(st.st_size);
        item["modified"] = isoTime(st.st_mtim);
      }
      list.emplace_back(std::move(item));
    }
  }
  replyJSON(reply, json::Value(std::move(list)));
}

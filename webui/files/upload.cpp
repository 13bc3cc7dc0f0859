#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "files/endpoints.hpp"
#include "server/multipart.hpp"
#include "server/replies.hpp"

namespace {

constexpr const char* kWaveformDir = "waveforms";

// Two uploads of one name would interleave their writes into one file; they
// take turns instead. Uploads of different names never wait for each other.
struct NameLocks {
  struct Slot {
    std::mutex mutex;
    int users = 0;
  };
  std::mutex tableMutex;
  std::map<std::string, Slot> slots;
};

NameLocks& nameLocks() {
  static NameLocks locks;
  return locks;
}

struct NameGuard {
  explicit NameGuard(const std::string& name) : key(name) {
    auto& locks = nameLocks();
    {
      std::lock_guard<std::mutex> table(locks.tableMutex);
      slot = &locks.slots[key];
      ++slot->users;
    }
    slot->mutex.lock();
  }
  ~NameGuard() {
    slot->mutex.unlock();
    auto& locks = nameLocks();
    std::lock_guard<std::mutex> table(locks.tableMutex);
    if (--slot->users == 0) locks.slots.erase(key);
  }
  NameGuard(const NameGuard&) = delete;
  NameGuard& operator=(const NameGuard&) = delete;
  std::string key;
  NameLocks::Slot* slot = nullptr;
};

// Stores the content at path, truncating an existing file in place so that
// it keeps its mode and links. False when the file cannot be opened.
enum class SaveOutcome { Saved, OpenFailed, WriteFailed };

SaveOutcome saveContent(const std::string& path, const multipart::SpooledFile& content) {
  // A NUL would silently cut the name short at the system call.
  if (path.find('\0') != std::string::npos) return SaveOutcome::OpenFailed;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return SaveOutcome::OpenFailed;
  const Error copied = content.copyTo(fd);
  const bool closed = ::close(fd) == 0;
  return !failed(copied) && closed ? SaveOutcome::Saved : SaveOutcome::WriteFailed;
}

}  // namespace

void uploadWaveformHandler(Reply& reply, const Request& request) {
  if (request.method != "POST") {
    replyError(reply, 405, "Method Not Allowed");
    return;
  }
  // The whole form is read before anything is touched on disk, so a form
  // that turns out malformed or truncated leaves no trace.
  auto form = multipart::readFormFile(request, "file");
  if (!form) {
    replyError(reply, 400, "Failed to get file from form");
    return;
  }
  const std::string name = pathBase(*form->header.filename);
  (void)makeDirs(kWaveformDir, 0755);  // a failure shows when the file is opened
  const std::string path = std::string(kWaveformDir) + "/" + name;
  SaveOutcome outcome;
  {
    NameGuard guard(path);
    outcome = saveContent(path, form->content);
  }
  if (outcome == SaveOutcome::OpenFailed) {
    replyError(reply, 500, "Failed to create destination file");
    return;
  }
  if (outcome == SaveOutcome::WriteFailed) {
    replyError(reply, 500, "Failed to save file");
    return;
  }
  json::Object object;
  object.emplace("message", "File uploaded successfully");
  object.emplace("path", path);
  reply.writeHeader(200);
  replyJSON(reply, json::Value(std::move(object)));
}

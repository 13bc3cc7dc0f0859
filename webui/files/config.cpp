#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audit/audit.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "files/config_history.hpp"
#include "files/config_store.hpp"
#include "files/endpoints.hpp"
#include "panel/config_file.hpp"
#include "panel/list_shape.hpp"
#include "panel/stored_document.hpp"
#include "server/body.hpp"
#include "server/replies.hpp"

namespace {

// The document is read whole into memory; far beyond any real configuration.
constexpr std::size_t kMaxConfigBytes = 64 * 1024 * 1024;

// Saves and restores one at a time, so that the version each one keeps is
// exactly the one it replaced.
std::mutex saveMutex;

std::int64_t modifiedMs(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The history is a convenience beside the file: when it cannot be kept the
// save still goes ahead, and the log says why.
std::optional<ConfigVersion> keepReplaced(const std::string& old, std::int64_t savedMs) {
  auto kept = keepConfigVersion(kConfigHistoryDir, old, savedMs);
  if (!kept) {
    logLine("Configuration history: the version this save replaces is not kept: " + kept.error().message);
    return std::nullopt;
  }
  return std::move(*kept);
}

}  // namespace

void getConfigHandler(Reply& reply, const Request&) { replyStoredDocument(reply, readFile(kConfigPath)); }

void storeConfigText(Reply& reply, std::string_view text, json::Object& details) {
  // A body that is not a list may still be one object, stored as a list of
  // one; any other body is refused with the reason it is not a list. The
  // document lives in an arena that goes as one block with the request.
  auto parsed = json::readDocument(text);
  if (!parsed) {
    replyError(reply, 400, parsed.error().message);
    return;
  }
  const std::string problem = listShapeProblem(parsed->root());
  if (!problem.empty() && !parsed->root().isObject()) {
    replyError(reply, 400, problem);
    return;
  }
  if (!problem.empty()) parsed->wrapInList();
  const std::lock_guard lock(saveMutex);
  const std::int64_t oldSavedMs = modifiedMs(kConfigPath);
  const auto old = readFile(kConfigPath);
  details["old_sha256"] = old ? json::Value(sha256Hex(*old)) : json::Value(nullptr);
  // A save that writes the same bytes again replaces nothing.
  std::optional<ConfigVersion> kept;
  if (old && !old->empty() && *old != json::writePretty(parsed->root()))
    kept = keepReplaced(*old, oldSavedMs);
  const Error saved = writePrettyJSONFile(kConfigPath, parsed->root());
  if (failed(saved)) {
    // The file still holds what the kept version holds.
    if (kept) dropConfigVersion(kConfigHistoryDir, *kept);
    replyError(reply, 500, saved.message);
    return;
  }
  if (const auto stored = readFile(kConfigPath)) {
    details["bytes"] = static_cast<double>(stored->size());
    details["new_sha256"] = sha256Hex(*stored);
  }
  replyEmpty(reply);
}

void saveConfigHandler(Reply& reply, const Request& request) {
  json::Object details;
  if (const auto body = readDocumentBody(request, reply, kMaxConfigBytes))
    storeConfigText(reply, *body, details);
  audit::recordReply(request, "config-save", reply, std::move(details));
}

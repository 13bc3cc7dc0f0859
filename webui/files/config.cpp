#include <string>
#include <utility>

#include "audit/audit.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "files/config_shape.hpp"
#include "files/endpoints.hpp"
#include "panel/stored_document.hpp"
#include "server/body.hpp"
#include "server/replies.hpp"

namespace {

constexpr const char* kConfigPath = "vantrel_tui_config.json";
// The document is read whole into memory; far beyond any real configuration.
constexpr std::size_t kMaxConfigBytes = 64 * 1024 * 1024;

}  // namespace

void getConfigHandler(Reply& reply, const Request&) { replyStoredDocument(reply, readFile(kConfigPath)); }

namespace {

// What a save changed, for the audit trail: the stored document's size and
// the digests of what the file held before and after.
void saveConfig(Reply& reply, const Request& request, json::Object& details) {
  const auto body = readDocumentBody(request, reply, kMaxConfigBytes);
  if (!body) return;
  // A body that is not a list may still be one object, stored as a list of
  // one; any other body is refused with the reason it is not a list. The
  // document lives in an arena that goes as one block with the request.
  auto parsed = json::readDocument(*body);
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
  const auto old = readFile(kConfigPath);
  details["old_sha256"] = old ? json::Value(sha256Hex(*old)) : json::Value(nullptr);
  const Error saved = writePrettyJSONFile(kConfigPath, parsed->root());
  if (failed(saved)) {
    replyError(reply, 500, saved.message);
    return;
  }
  if (const auto stored = readFile(kConfigPath)) {
    details["bytes"] = static_cast<double>(stored->size());
    details["new_sha256"] = sha256Hex(*stored);
  }
  replyEmpty(reply);
}

}  // namespace

void saveConfigHandler(Reply& reply, const Request& request) {
  json::Object details;
  saveConfig(reply, request, details);
  audit::recordReply(request, "config-save", reply, std::move(details));
}

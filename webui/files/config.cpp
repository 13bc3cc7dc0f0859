#include <string>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "files/endpoints.hpp"
#include "panel/list_shape.hpp"
#include "panel/stored_document.hpp"
#include "server/body.hpp"
#include "server/replies.hpp"

namespace {

constexpr const char* kConfigPath = "vantrel_tui_config.json";
// The document is read whole into memory; far beyond any real configuration.
constexpr std::size_t kMaxConfigBytes = 64 * 1024 * 1024;

}  // namespace

void getConfigHandler(Reply& reply, const Request&) { replyStoredDocument(reply, readFile(kConfigPath)); }

void saveConfigHandler(Reply& reply, const Request& request) {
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
  const Error saved = writePrettyJSONFile(kConfigPath, parsed->root());
  if (failed(saved)) {
    replyError(reply, 500, saved.message);
    return;
  }
  replyEmpty(reply);
}

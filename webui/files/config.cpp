#include <string>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "files/config_shape.hpp"
#include "files/endpoints.hpp"
#include "server/body.hpp"
#include "server/replies.hpp"

namespace {

constexpr const char* kConfigPath = "vantrel_tui_config.json";
// The document is read whole into memory; far beyond any real configuration.
constexpr std::size_t kMaxConfigBytes = 64 * 1024 * 1024;

void getConfig(Reply& reply) { replyStoredDocument(reply, readFile(kConfigPath)); }

void saveConfig(Reply& reply, const Request& request) {
  auto body = readBodyUpTo(request, kMaxConfigBytes);
  if (!body) {
    replyError(reply, 400, body.error().message);
    return;
  }
  if (body->truncated) {
    replyError(reply, 413, "Request Entity Too Large");
    reply.setCloseAfter();
    return;
  }
  // A body that is not a list may still be one object, stored as a list of
  // one; any other body is refused with the reason it is not a list. The
  // document lives in an arena that goes as one block with the request.
  auto parsed = json::readDocument(body->bytes);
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

}  // namespace

void configHandler(Reply& reply, const Request& request) {
  if (request.method == "GET") {
    getConfig(reply);
  } else if (request.method == "POST") {
    saveConfig(reply, request);
  } else {
    replyError(reply, 405, "Method Not Allowed");
  }
}

#include "fleet/devices.hpp"

#include <string>

#include "base/fsutil.hpp"
#include "fleet/endpoints.hpp"
#include "fleet/remote_target.hpp"
#include "panel/stored_document.hpp"
#include "server/body.hpp"
#include "server/replies.hpp"

std::mutex devicesMutex;

Result<json::Value> parseDeviceList(std::string_view text) {
  auto parsed = json::parseDocument(text);
  if (!parsed) return parsed.error();
  const json::Value& list = *parsed;
  if (list.isNull()) return parsed;
  if (!list.isArray()) {
    return Error{0, "board list must be an array of objects, got " + std::string(json::typeName(list))};
  }
  const json::Array& entries = list.asArray();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].isObject() && !entries[i].isNull()) {
      return Error{0, "board list element " + std::to_string(i) + " must be an object, got " +
                          json::typeName(entries[i])};
    }
  }
  return parsed;
}

void listDevicesHandler(Reply& reply, const Request&) {
  Result<std::string> contents = Error{};
  {
    std::lock_guard lock(devicesMutex);
    contents = readFile(kDevicesFile);
  }
  replyStoredDocument(reply, contents);
}

void saveDevicesHandler(Reply& reply, const Request& request) {
  // Read and parse without the lock so that a slow client never holds it.
  // Far beyond any real board list; the document is held whole in memory.
  constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
  const auto body = readDocumentBody(request, reply, kMaxBody);
  if (!body) return;
  auto list = parseDeviceList(*body);
  if (!list) {
    replyError(reply, 400, list.error().message);
    return;
  }
  Error written;
  {
    std::lock_guard lock(devicesMutex);
    written = writePrettyJSONFile(kDevicesFile, *list);
  }
  if (failed(written)) {
    replyError(reply, 500, written.message);
    return;
  }
  replyEmpty(reply);
}

#include "fleet/devices.hpp"

#include <optional>
#include <string>
#include <utility>

#include "audit/audit.hpp"
#include "base/fsutil.hpp"
#include "events/bus.hpp"
#include "fleet/endpoints.hpp"
#include "fleet/merge.hpp"
#include "fleet/remote_target.hpp"
#include "panel/stored_document.hpp"
#include "server/body.hpp"
#include "server/replies.hpp"

DeviceStore deviceStore;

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

Result<std::string> DeviceStore::read() const { return file_.read(); }

Error DeviceStore::write(const json::Value& list) {
  const std::lock_guard lock(mutex_);
  return writePrettyJSONFile(path_, list);
}

WriteBack DeviceStore::mergeBack(const json::Value& snapshot) {
  const std::lock_guard lock(mutex_);
  auto contents = readFile(path_);
  if (!contents) return {.dropped = true};
  auto current = parseDeviceList(*contents);
  if (!current) return {.dropped = true};
  mergeProbeResults(snapshot, *current);
  return {.writeError = writePrettyJSONFile(path_, *current)};
}

void listDevicesHandler(Reply& reply, const Request&) { replyStoredDocument(reply, deviceStore.read()); }

namespace {

// Stores the list of the request; the number of boards it holds, or nullopt
// when the reply is an error.
std::optional<std::size_t> saveDevices(Reply& reply, const Request& request) {
  // Read and parse without the lock so that a slow client never holds it.
  // Far beyond any real board list; the document is held whole in memory.
  constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
  const auto body = readDocumentBody(request, reply, kMaxBody);
  if (!body) return std::nullopt;
  auto list = parseDeviceList(*body);
  if (!list) {
    replyError(reply, 400, list.error().message);
    return std::nullopt;
  }
  const Error written = deviceStore.write(*list);
  if (failed(written)) {
    replyError(reply, 500, written.message);
    return std::nullopt;
  }
  replyEmpty(reply);
  return list->isArray() ? list->asArray().size() : 0;
}

}  // namespace

void saveDevicesHandler(Reply& reply, const Request& request) {
  const auto boards = saveDevices(reply, request);
  json::Object details;
  if (boards) {
    details["boards"] = static_cast<double>(*boards);
    // Clients holding the list fetch it again.
    events::publish("boards", "{\"boards\":" + std::to_string(*boards) + "}");
  }
  audit::recordReply(request, "devices-save", reply, std::move(details));
}

#include "fleet/devices.hpp"

#include <string>

#include "base/fsutil.hpp"
#include "fleet/endpoints.hpp"
#include "fleet/merge.hpp"
#include "fleet/remote_target.hpp"
#include "panel/list_shape.hpp"
#include "panel/stored_document.hpp"
#include "server/body.hpp"
#include "server/replies.hpp"

DeviceStore deviceStore;

Result<json::Value> parseDeviceList(std::string_view text) {
  auto parsed = json::parseDocument(text);
  if (!parsed) return parsed.error();
  if (std::string problem = listShapeProblem(*parsed); !problem.empty()) return Error{0, std::move(problem)};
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
  const Error written = deviceStore.write(*list);
  if (failed(written)) {
    replyError(reply, 500, written.message);
    return;
  }
  replyEmpty(reply);
}

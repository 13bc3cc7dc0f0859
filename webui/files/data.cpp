#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "files/data_listing.hpp"
#include "files/endpoints.hpp"
#include "server/replies.hpp"

namespace {

constexpr const char* kDataDir = "data";

}  // namespace

void dataHandler(Reply& reply, const Request&) {
  auto entries = listDir(kDataDir);
  if (!entries) {
    if (entries.error().code == ENOENT) {
      reply.headers().set("Content-Type", "application/json");
      reply.write("[]");
      return;
    }
    replyError(reply, 500, entries.error().message);
    return;
  }
  const std::vector<DataSession> sessions = collectSessions(
      *entries, [](const std::string& session) { return listDir(std::string(kDataDir) + "/" + session); });
  const std::string out = writeSessions(sessions);
  replyJSONText(reply, out);
}

namespace {

void deleteAllData(Reply& reply) {
  auto entries = listDir(kDataDir);
  if (!entries) {
    if (entries.error().code == ENOENT) {
      replyEmpty(reply);
      return;
    }
    replyError(reply, 500, entries.error().message);
    return;
  }
  for (const auto& entry : *entries) {
    const std::string path = std::string(kDataDir) + "/" + entry.name;
    if (auto e = removeAll(path); failed(e)) logLine("Failed to delete " + path + ": " + e.message);
  }
  replyText(reply, "All data deleted");
}

}  // namespace

void deleteAllDataHandler(Reply& reply, const Request& request) {
  deleteAllData(reply);
  audit::recordReply(request, "data-delete-all", reply);
}

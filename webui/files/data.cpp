/*
 * Answers the requests that list or clear the data folder. Both listings read the folder here and
 * leave the choice and order of sessions to the collect functions, handing them a callback that
 * lists one session at a time; the write functions then turn the result into JSON. A data folder
 * that does not exist counts as empty, not as an error, in the listings and the deletion alike.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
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

// Relative, so it is looked up in the process's working directory.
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

// Every session and every file, for the Data view; the plain listing above
// keeps its own answer for the clients that know it.
void dataSessionsHandler(Reply& reply, const Request&) {
  auto entries = listDir(kDataDir);
  if (!entries) {
    if (entries.error().code == ENOENT) {
      replyJSONText(reply, "[]");
      return;
    }
    replyError(reply, 500, entries.error().message);
    return;
  }
  const auto sessions =
      collectAllSessions(*entries, [](const std::string& session) -> Result<std::vector<SessionEntry>> {
        const std::string dir = std::string(kDataDir) + "/" + session;
        auto inside = listDir(dir);
        if (!inside) return inside.error();
        std::vector<SessionEntry> out;
        out.reserve(inside->size());
        for (auto& entry : *inside) {
          std::optional<std::uint64_t> size;
          struct stat st {};
          // The size stays unset for anything but a regular file, and for a file gone since the
          // listing; lstat does not follow a link put in its place.
          if (entry.type == EntryType::File && ::lstat((dir + "/" + entry.name).c_str(), &st) == 0) {
            size = static_cast<std::uint64_t>(st.st_size);
          }
          // The path above needed the name, so it is moved only now.
          out.push_back({std::move(entry.name), entry.type, size});
        }
        return out;
      });
  replyJSONText(reply, writeAllSessions(sessions));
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
  // Loose files in the folder go as well as sessions, the folder itself stays, and a failed
  // removal does not stop the rest.
  for (const auto& entry : *entries) {
    const std::string path = std::string(kDataDir) + "/" + entry.name;
    if (auto e = removeAll(path); failed(e)) logLine("Failed to delete " + path + ": " + e.message);
  }
  replyText(reply, "All data deleted");
}

}  // namespace

void deleteAllDataHandler(Reply& reply, const Request& request) {
  deleteAllData(reply);
  // The reply is passed on to the audit, so it has to be filled first.
  audit::recordReply(request, "data-delete-all", reply);
}

#include "files/data_listing.hpp"

#include <string_view>
#include <utility>

#include "base/json.hpp"

bool isDataFile(const DirEntry& entry) {
  const std::string_view n = entry.name;
  if (entry.type == EntryType::Directory || n.size() < 4) return false;
  const std::string_view suffix = n.substr(n.size() - 4);
  return suffix == ".png" || suffix == ".csv";
}

std::vector<DataSession> collectSessions(
    const std::vector<DirEntry>& entries,
    const std::function<Result<std::vector<DirEntry>>(const std::string& session)>& listSession) {
  std::vector<DataSession> sessions;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->type != EntryType::Directory) continue;
    // A session that vanished or cannot be read is simply not shown.
    auto inside = listSession(it->name);
    if (!inside) continue;
    DataSession session{it->name, {}};
    for (const auto& entry : *inside) {
      if (!isDataFile(entry)) continue;
      session.files.push_back({entry.name, "/data/" + it->name + "/" + entry.name});
    }
    if (!session.files.empty()) sessions.push_back(std::move(session));
  }
  return sessions;
}

std::string writeSessions(const std::vector<DataSession>& sessions) {
  std::string out;
  // Fixed records, written member by member in their declared order.
  json::Writer w(out);
  w.beginArray();
  for (const auto& session : sessions) {
    w.beginObject();
    w.key("name");
    w.string(session.name);
    w.key("files");
    w.beginArray();
    for (const auto& file : session.files) {
      w.beginObject();
      w.key("name");
      w.string(file.name);
      w.key("url");
      w.string(file.url);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
  return out;
}


#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "files/endpoints.hpp"
#include "server/replies.hpp"

namespace {

constexpr const char* kDataDir = "data";

struct DataFile {
  std::string name;
  std::string url;
};

struct DataSession {
  std::string name;
  std::vector<DataFile> files;
};

// Judged by the entry's own type: a link named like data counts even when it
// points at a directory, a directory named like data never does.
bool isDataFile(const DirEntry& entry) {
  const std::string_view n = entry.name;
  if (entry.type == EntryType::Directory || n.size() < 4) return false;
  const std::string_view suffix = n.substr(n.size() - 4);
  return suffix == ".png" || suffix == ".csv";
}

void writeSessions(std::string& out, const std::vector<DataSession>& sessions) {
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
}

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
  std::vector<DataSession> sessions;
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (it->type != EntryType::Directory) continue;
    // A session that vanished or cannot be read is simply not shown.
    auto inside = listDir(std::string(kDataDir) + "/" + it->name);
    if (!inside) continue;
    DataSession session{it->name, {}};
    for (const auto& entry : *inside) {
      if (!isDataFile(entry)) continue;
      session.files.push_back({entry.name, "/data/" + it->name + "/" + entry.name});
    }
    if (!session.files.empty()) sessions.push_back(std::move(session));
  }
  std::string out;
  writeSessions(out, sessions);
  replyJSONText(reply, out);
}

void deleteAllDataHandler(Reply& reply, const Request&) {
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

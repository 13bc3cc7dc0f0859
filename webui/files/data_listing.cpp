/*
 * Turns directory entries into two data listings, a short one with only the sessions that hold
 * data files and a full one with every session and entry. Each has a collect step, which reads
 * sessions through the caller's callback, and a write step that makes the JSON. Both collect steps
 * walk the entries backwards, as these arrive in ascending name order and the newest name should
 * come first. isDataFile decides for both listings what counts as data.
 */
#include "files/data_listing.hpp"

#include <string_view>
#include <utility>

#include "base/json.hpp"

bool isDataFile(const DirEntry& entry) {
  const std::string_view n = entry.name;
  // The length check must come before the subtraction below, which would wrap for a shorter name
  // and make substr throw. A name of just ".png" passes.
  if (entry.type == EntryType::Directory || n.size() < 4) return false;
  const std::string_view suffix = n.substr(n.size() - 4);
  // Case counts: plot.PNG is not data.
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
    // A session with only other files, say notes.txt, is left out.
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

namespace {

// With no default case, compilers can warn when EntryType gains a value this switch does not
// handle.
const char* typeName(EntryType type) {
  switch (type) {
    case EntryType::File:
      return "file";
    case EntryType::Directory:
      return "directory";
    case EntryType::Symlink:
      return "link";
    case EntryType::Other:
      break;
  }
  return "other";
}

}  // namespace

std::vector<FullSession> collectAllSessions(
    const std::vector<DirEntry>& entries,
    const std::function<Result<std::vector<SessionEntry>>(const std::string& session)>& listSession) {
  std::vector<FullSession> sessions;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->type != EntryType::Directory) continue;
    FullSession session{it->name, {}, {}};
    if (auto inside = listSession(it->name)) {
      session.entries = std::move(*inside);
    } else {
      // Entries stay empty here, and this text is what makes writeAllSessions add the error key.
      session.error = inside.error().message;
    }
    sessions.push_back(std::move(session));
  }
  return sessions;
}

std::string writeAllSessions(const std::vector<FullSession>& sessions) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& session : sessions) {
    w.beginObject();
    w.key("name");
    w.string(session.name);
    w.key("files");
    w.beginArray();
    for (const auto& entry : session.entries) {
      w.beginObject();
      w.key("name");
      w.string(entry.name);
      w.key("url");
      w.string("/data/" + session.name + "/" + entry.name);
      w.key("type");
      w.string(typeName(entry.type));
      w.key("size");
      // Tests whether a size is known, not its value: an empty file gives 0, a directory null.
      if (entry.size) {
        w.number(static_cast<double>(*entry.size));
      } else {
        w.null();
      }
      // What the plain listing would list: a plot or an image to show.
      w.key("data");
      w.boolean(isDataFile({entry.name, entry.type}));
      w.endObject();
    }
    w.endArray();
    if (!session.error.empty()) {
      w.key("error");
      w.string(session.error);
    }
    w.endObject();
  }
  w.endArray();
  return out;
}

// The configuration's history as clients see it: the versions kept, each
// with who saved it and from where (from the audit trail), one version's
// bytes, and a restore, which is a save of those bytes.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "audit/audit.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/utc_time.hpp"
#include "files/config_history.hpp"
#include "files/config_store.hpp"
#include "files/endpoints.hpp"
#include "panel/config_file.hpp"
#include "server/replies.hpp"

namespace {

// A save's audit entry is written just after its file: an entry this close
// to a version's time, with its digest, is the save that made it.
constexpr std::int64_t kSaveEntrySlackMs = 10'000;

struct Saver {
  std::int64_t ms = 0;
  std::string who;
  std::string address;
};

struct Listed {
  std::string id;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::int64_t savedMs = 0;
};

std::string textOf(const json::Object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->second.isString() ? it->second.asString() : std::string();
}

// The successful saves and restores of the trail, by the digest they
// stored, back to `since`. One pass, newest first: the trail may hold
// tens of thousands of entries, and only saves are read whole.
std::multimap<std::string, Saver> saversSince(std::int64_t since) {
  std::multimap<std::string, Saver> out;
  audit::scanTrail([&](std::string_view line) {
    // Every entry begins {"id":N,"time":"...": its time is read from there,
    // and says when to stop.
    constexpr std::string_view kTime = ",\"time\":\"";
    const std::size_t at = line.find(kTime);
    const std::size_t to = at == std::string_view::npos ? at : line.find('"', at + kTime.size());
    if (to == std::string_view::npos) return true;  // not a whole entry
    const auto ms = parseUtcTimestamp(line.substr(at + kTime.size(), to - at - kTime.size()));
    if (ms && *ms < since) return false;
    if (line.find("\"action\":\"config-") == std::string_view::npos) return true;
    auto v = json::parseDocument(line);
    if (!v || !v->isObject()) return true;
    const json::Object& o = v->asObject();
    const std::string action = textOf(o, "action");
    if (!ms || (action != "config-save" && action != "config-restore") || textOf(o, "outcome") != "ok") return true;
    const std::string sha = textOf(o, "new_sha256");
    if (!sha.empty()) out.emplace(sha, Saver{*ms, textOf(o, "who"), textOf(o, "address")});
    return true;
  });
  return out;
}

const Saver* saverOf(const std::multimap<std::string, Saver>& savers, const Listed& v) {
  const Saver* best = nullptr;
  const auto [from, to] = savers.equal_range(v.sha256);
  for (auto it = from; it != to; ++it) {
    const std::int64_t gap = std::llabs(it->second.ms - v.savedMs);
    if (gap <= kSaveEntrySlackMs && (!best || gap < std::llabs(best->ms - v.savedMs))) best = &it->second;
  }
  return best;
}

void writeVersion(json::Writer& w, const Listed& v, const Saver* saver) {
  w.beginObject();
  w.key("id");
  w.string(v.id);
  w.key("time");
  w.string(utcTimestamp(v.savedMs));
  w.key("who");
  if (saver)
    w.string(saver->who);
  else
    w.null();
  w.key("address");
  if (saver)
    w.string(saver->address);
  else
    w.null();
  w.key("bytes");
  w.number(static_cast<double>(v.bytes));
  w.key("sha256");
  w.string(v.sha256);
  w.endObject();
}

// The file as it is now counts as a version: the one a job that started
// since its save ran with.
std::optional<Listed> currentVersion() {
  struct stat st {};
  if (::stat(kConfigPath, &st) != 0) return std::nullopt;
  auto bytes = readFile(kConfigPath);
  if (!bytes) return std::nullopt;
  Listed v;
  v.id = "current";
  v.sha256 = sha256Hex(*bytes);
  v.bytes = bytes->size();
  v.savedMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return v;
}

void restoreVersion(Reply& reply, const Request& request, std::uint64_t id) {
  json::Object details{{"version", std::to_string(id)}};
  const auto version = findConfigVersion(kConfigHistoryDir, id);
  const auto bytes = version ? readFile(std::string(kConfigHistoryDir) + "/" + version->file)
                             : Result<std::string>(Error{ENOENT, "no such version"});
  if (!version || !bytes) {
    replyError(reply, 404, "No configuration version " + std::to_string(id) + " is kept");
  } else {
    storeConfigText(reply, *bytes, details);
  }
  audit::recordReply(request, "config-restore", reply, std::move(details));
}

void versionBytes(Reply& reply, std::uint64_t id) {
  const auto version = findConfigVersion(kConfigHistoryDir, id);
  if (!version) {
    replyError(reply, 404, "No configuration version " + std::to_string(id) + " is kept");
    return;
  }
  const auto bytes = readFile(std::string(kConfigHistoryDir) + "/" + version->file);
  if (!bytes) {
    replyError(reply, bytes.error().code == ENOENT ? 404 : 500, bytes.error().message);
    return;
  }
  reply.headers().set("Content-Type", "application/json");
  reply.write(*bytes);
}

}  // namespace

void configHistoryHandler(Reply& reply, const Request&) {
  auto kept = listConfigVersions(kConfigHistoryDir);
  if (!kept) {
    replyError(reply, 500, kept.error().message);
    return;
  }
  std::vector<Listed> versions;
  std::int64_t oldest = INT64_MAX;
  for (const ConfigVersion& v : *kept) {
    versions.push_back(Listed{std::to_string(v.id), v.sha256, v.bytes, v.savedMs});
    oldest = std::min(oldest, v.savedMs);
  }
  const auto current = currentVersion();
  if (current) oldest = std::min(oldest, current->savedMs);
  const auto savers = saversSince(oldest == INT64_MAX ? INT64_MAX : oldest - kSaveEntrySlackMs);

  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("current");
  if (current)
    writeVersion(w, *current, saverOf(savers, *current));
  else
    w.null();
  w.key("versions");
  w.beginArray();
  for (const Listed& v : versions) writeVersion(w, v, saverOf(savers, v));
  w.endArray();
  w.key("max_versions");
  w.number(static_cast<double>(kConfigHistoryMaxVersions));
  w.key("max_bytes");
  w.number(static_cast<double>(kConfigHistoryMaxBytes));
  w.endObject();
  replyJSONText(reply, out);
}

void configVersionHandler(Reply& reply, const Request& request) {
  // <id> and <id>/restore below /api/config/history/; "current" is the file.
  std::string_view rest = request.path;
  constexpr std::string_view kPrefix = "/api/config/history/";
  if (!rest.starts_with(kPrefix)) {
    replyError(reply, 404, "404 page not found");
    return;
  }
  rest.remove_prefix(kPrefix.size());
  const std::size_t slash = rest.find('/');
  const std::string_view idText = rest.substr(0, slash);
  const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (idText == "current" && slash == std::string_view::npos) {
    byMethod({.get = &getConfigHandler})(reply, request);
    return;
  }
  const auto id = parseVersionId(idText);
  if (!id || (slash != std::string_view::npos && action != "restore")) {
    replyError(reply, 404, "404 page not found");
    return;
  }
  const std::uint64_t version = *id;
  if (action == "restore") {
    byMethod({.post = [version](Reply& r, const Request& q) { restoreVersion(r, q, version); }})(reply,
                                                                                                 request);
  } else {
    byMethod({.get = [version](Reply& r, const Request&) { versionBytes(r, version); }})(reply, request);
  }
}

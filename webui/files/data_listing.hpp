#pragma once
// The rules of the data listing, apart from the directory reads: which
// sessions show, in which order, with which files.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/result.hpp"

struct DataFile {
  std::string name;
  std::string url;  // "/data/<session>/<file>"
};

struct DataSession {
  std::string name;
  std::vector<DataFile> files;
};

// Judged by the entry's own type: a link named like data counts even when it
// points at a directory, a directory named like data never does.
bool isDataFile(const DirEntry& entry);

// The sessions among the entries of data/ (as listDir gives them, ascending),
// newest name first. listSession lists one session's directory; a session
// that cannot be listed or holds no data file is left out.
std::vector<DataSession> collectSessions(
    const std::vector<DirEntry>& entries,
    const std::function<Result<std::vector<DirEntry>>(const std::string& session)>& listSession);

// The listing as the JSON the endpoint sends.
std::string writeSessions(const std::vector<DataSession>& sessions);

// The whole tree as the Data view lists it: every session and every entry
// in it, the ones that are data marked so.
struct SessionEntry {
  std::string name;
  EntryType type;
  std::optional<std::uint64_t> size;  // regular files only
};

struct FullSession {
  std::string name;
  std::vector<SessionEntry> entries;
  std::string error;  // why the session could not be listed; entries then empty
};

// Every directory among the entries of data/, newest name first, each with
// all of its entries in ascending order. A session that cannot be listed is
// kept, with the failure's text, so that it can still be found and deleted.
std::vector<FullSession> collectAllSessions(
    const std::vector<DirEntry>& entries,
    const std::function<Result<std::vector<SessionEntry>>(const std::string& session)>& listSession);

std::string writeAllSessions(const std::vector<FullSession>& sessions);

#pragma once
// The rules of the data listing, apart from the directory reads: which
// sessions show, in which order, with which files.
#include <functional>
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

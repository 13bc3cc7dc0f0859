#pragma once
// File and directory helpers. Every failure text names the operation and the
// path ("open data/x: permission denied"); Error::code holds the errno.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

Result<std::string> readFile(const std::string& path);

// Replaces path in one step: the data goes to a temporary file beside it,
// which is then renamed over it. An existing file keeps its permission bits;
// a new one gets `mode` (subject to the umask).
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Serialises the value in the two-space pretty form (no trailing line feed)
// and stores it with writeFileAtomic.
Error writePrettyJSONFile(const std::string& path, const json::Value& value);
Error writePrettyJSONFile(const std::string& path, const json::Node& value);

enum class EntryType { File, Directory, Symlink, Other };
struct DirEntry {
  std::string name;
  EntryType type;
};
// Entries sorted by name in ascending byte order, "." and ".." left out; each
// entry's own type (a symbolic link is a link).
Result<std::vector<DirEntry>> listDir(const std::string& path);

// Removes path and everything below it, going on past what it cannot remove;
// a symbolic link is removed itself. A path that does not exist counts as
// removed. Returns the first failure met.
Error removeAll(const std::string& path);

// Creates a directory and its missing parents.
Error makeDirs(const std::string& path, mode_t mode = 0755);

// Absolute path of the running executable.
Result<std::string> executablePath();

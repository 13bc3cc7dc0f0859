#pragma once
// File and directory helpers. Every failure text names the operation and the
// path ("open data/x: permission denied"); Error::code holds the errno.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

Result<std::string> readFile(const std::string& path);

// What tells one state of a file from another without reading it: which
// file it is, its size and its modification and change times.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  long long mtimeNs = 0;
  long long ctimeNs = 0;
  static FileStamp of(const struct stat& st);
  // Modified long enough ago that a writer changing it in place would have
  // moved its times past the file system's time resolution.
  bool settled() const;
  bool operator==(const FileStamp&) const = default;
};

// A file read often and changed seldom: its bytes are read again only when
// it is another file or its size or times changed, so a read that finds it
// unchanged costs one stat. A file modified in the last two seconds is read
// every time, as a writer that rewrites it in place can change it within
// the file system's time resolution.
class CachedFile {
 public:
  explicit CachedFile(std::string path) : path_(std::move(path)) {}
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;
  // As readFile.
  Result<std::string> read() const;

 private:
  std::string path_;
  mutable std::mutex mutex_;
  mutable FileStamp stamp_;
  mutable std::optional<std::string> bytes_;
};

// Whether a replacement reaches the disk before the call returns.
enum class Durability {
  Synced,
  // For files whose loss in a power cut costs little and whose writer must
  // not wait for the disk.
  Unsynced,
};

// Replaces path in one step: the data goes to a temporary file beside it,
// which is then renamed over it. An existing file keeps its permission bits;
// a new one gets `mode` (subject to the umask). An existing file that this
// process may not write is left alone: "open <path>: permission denied".
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                      Durability durability = Durability::Synced);
// The same for content written out as it is made: fill writes to the
// temporary file's descriptor and returns the first write failure.
Error writeFileAtomic(const std::string& path, mode_t mode, const std::function<Error(int fd)>& fill);

// A file being replaced in one step, for content that arrives in pieces:
// it is written to fd(), a temporary file beside the target (a symbolic
// link's target), and commit renames it over the target. Until then the
// target is untouched; a replacement dropped without commit removes its
// temporary file. An existing target's permission bits carry over; a new
// file gets `mode` (subject to the umask).
class FileReplacement {
 public:
  // Error when the target is a directory, exists but may not be written by
  // this process, or the temporary file cannot be created.
  static Result<FileReplacement> begin(const std::string& path, mode_t mode);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  int fd() const { return fd_; }
  const std::string& target() const { return target_; }
  // With sync, the content and then the new name reach the disk before it
  // returns. Without, it returns at once even for a large file replacing a
  // large file, and the content reaches the disk in its own time. Any
  // failure leaves the target as it was.
  Error commit(bool sync);

 private:
  FileReplacement() = default;
  Error swapIn();
  std::string path_;    // as given, for messages
  std::string target_;  // where the content lands
  std::string temp_;
  int fd_ = -1;
  bool exists_ = false;
  mode_t mode_ = 0;  // an existing target's permission bits
};

// Serialises the value in the two-space pretty form (no trailing line feed)
// and stores it as writeFileAtomic does, writing the text out as it goes.
Error writePrettyJSONFile(const std::string& path, const json::Value& value);
// Whether a directory entry is a replacement's temporary file (".<name>.tmp-"
// and 12 letters), which listings leave out while a write is under way.
bool isReplacementTemporary(std::string_view name);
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

#pragma once
// A temporary project directory for one test.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace harness {

// A fresh project root under /tmp with bin/webui-server (a copy of the built
// binary, so that bin/venv beside it is this project's). Removed at the end.
class Project {
 public:
  Project();
  // The same with another server binary (such as the short-deadline build).
  explicit Project(const std::string& serverBinary);
  ~Project();
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(std::string_view rel) const;  // dir + "/" + rel
  // Writes a file (parents created).
  void write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  std::string read(std::string_view rel) const;  // whole file; "" if missing
  bool exists(std::string_view rel) const;       // lstat succeeds
  void mkdir(std::string_view rel) const;        // with parents
  // An executable script at bin/venv/bin/<name>, found first on the server's
  // PATH (e.g. a recording "ssh", "make" or "git" stub).
  void stub(std::string_view name, std::string_view script) const;

 private:
  std::string dir_;
};

// Moves this test process into a private mount namespace (mounts it makes
// afterwards stay private to it and the server it starts). False when the
// system refuses.
bool privateMountNamespace();

// Unmounts path at the end of a test, whatever happened in between.
struct MountGuard {
  std::string path;
  // Mounts a tmpfs with these options (e.g. "size=1m") at at, and unmounts
  // it at the end; false when the system refuses.
  bool mountTmpfs(const std::string& at, const std::string& options);
  ~MountGuard();
};

}  // namespace harness

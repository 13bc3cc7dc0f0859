/*
 * File, directory and polling helpers that the rest of the harness builds on. makeDirs() reports a
 * failure to the running test with the text from sysError(), while removeTree() and readWhole()
 * give no sign of one.
 */
#include "harness/harness.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness/internal.hpp"

namespace harness {

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

void makeDirs(const std::string& path) {
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over the leading slash: "/tmp/a" gives "/tmp", then, with pos
    // at npos, the whole path.
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << sysError("mkdir " + cur);
      return;
    }
  }
}

void removeTree(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link is unlinked itself and the tree it points to
  // stays untouched.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        removeTree(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Testing before the deadline check means pred runs at least once, even with a zero timeout.
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace harness

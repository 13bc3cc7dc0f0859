/*
 * Sets up a throwaway project root under /tmp with the server binary in its bin directory, and
 * deletes the tree when the Project ends. Tests fill it through write(), mkdir() and stub(), which
 * resolve their names with path(). For tests that need a mount, privateMountNamespace() comes
 * first and a MountGuard then holds the tmpfs. Declare the guard after the Project, so that a
 * mount inside the tree is gone before the tree is removed.
 */
#include "harness/project.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "harness/internal.hpp"

namespace harness {

namespace {

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may take fewer bytes than asked: if 40000 of 65536 go out, the next round sends the
    // remaining 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts towards success
  // too.
  if (::close(out) != 0) ok = false;
  ::chmod(to.c_str(), mode);
  return ok;
}

}  // namespace

Project::Project() : Project(WEBUI_SERVER_BIN) {}

Project::Project(const std::string& serverBinary) {
  char tmpl[] = "/tmp/webui-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << sysError("mkdtemp");
    return;
  }
  // Set only once the directory exists; an empty dir_ tells the destructor that there is nothing
  // to remove.
  dir_ = tmpl;
  mkdir("bin");
  const std::string bin = path("bin/webui-server");
  // A hard link shares the inode and so the mode; a copy is the fallback
  // when /tmp is on another file system.
  if (::link(serverBinary.c_str(), bin.c_str()) != 0 && !copyFile(serverBinary, bin, 0755)) {
    ADD_FAILURE() << sysError("copy " + serverBinary);
  }
}

Project::~Project() {
  if (!dir_.empty()) removeTree(dir_);
}

std::string Project::path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

void Project::write(std::string_view rel, std::string_view content, mode_t mode) const {
  const std::string p = path(rel);
  if (const auto slash = p.rfind('/'); slash != std::string::npos) makeDirs(p.substr(0, slash));
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << sysError("open " + p);
    return;
  }
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << sysError("write " + p);
      break;
    }
    // Drops only the bytes that were written, so a short write continues with the rest.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  ::chmod(p.c_str(), mode);  // the umask must not change what the test asked for
}

std::string Project::read(std::string_view rel) const { return readWhole(path(rel)); }

bool Project::exists(std::string_view rel) const {
  struct stat st;
  // Because lstat looks at the link itself, a dangling symbolic link counts as existing.
  return ::lstat(path(rel).c_str(), &st) == 0;
}

void Project::mkdir(std::string_view rel) const { makeDirs(path(rel)); }

void Project::stub(std::string_view name, std::string_view script) const {
  write("bin/venv/bin/" + std::string(name), script, 0755);
}

bool privateMountNamespace() {
  // The new namespace must come first, since the second call changes propagation for the whole
  // tree under "/". Without MS_PRIVATE, mounts made later could spread back to the namespace the
  // process came from.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool MountGuard::mountTmpfs(const std::string& at, const std::string& options) {
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
  // Recorded only after the mount succeeded, so the destructor never unmounts something this guard
  // did not mount.
  path = at;
  return true;
}

MountGuard::~MountGuard() {
  // MNT_DETACH takes the mount out of the tree at once even if a process still has files open on
  // it, where a plain unmount would fail as busy.
  if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
}

}  // namespace harness

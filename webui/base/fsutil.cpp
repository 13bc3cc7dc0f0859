#include "base/fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace {

Error sysError(std::string_view op, std::string_view path, int err) {
  return Error{err, fileError(op, path, err)};
}

std::string dirPart(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A file name beside path that nobody else will pick: 12 random letters.
std::string tempNameFor(const std::string& path) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[12];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Without the random source the name still differs per call and process.
    static std::atomic_uint counter{0};
    const unsigned long seed = (static_cast<unsigned long>(getpid()) << 20) ^ counter.fetch_add(1) ^
                               static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&path));
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(seed >> (i * 5));
  }
  // A name near the file system's limit still gets a temporary name: its
  // copy of the name is cut short (the random letters keep it apart).
  const std::string dir = dirPart(path);
  std::string base = pathBase(path);
  long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  constexpr std::size_t kAdded = 1 + 5 + sizeof random;  // ".", ".tmp-", the letters
  if (static_cast<std::size_t>(limit) > kAdded && base.size() > static_cast<std::size_t>(limit) - kAdded) {
    base.resize(static_cast<std::size_t>(limit) - kAdded);
  }
  std::string name = dir + "/." + base + ".tmp-";
  for (unsigned char r : random) name.push_back(kLetters[r % (sizeof kLetters - 1)]);
  return name;
}

// The file a write to path lands in: a symbolic link keeps pointing where it
// did, and its target gets the new content, as an in-place write would do.
std::string resolveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;  // a dangling link is replaced by the file
  std::string out = real;
  std::free(real);
  return out;
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Names in a directory, "." and ".." left out. Takes ownership of fd.
Result<std::vector<std::string>> readNames(int fd, const std::string& path) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return sysError("open", path, err);
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    if (!isDotOrDotDot(e->d_name)) names.emplace_back(e->d_name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return sysError("readdirent", path, err);
  // A fixed order makes "the first failure" the same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

bool isReplacementTemporary(std::string_view name) {
  constexpr std::string_view marker = ".tmp-";
  constexpr std::size_t letters = 12;
  if (name.size() < 1 + marker.size() + letters || name.front() != '.') return false;
  return name.substr(name.size() - letters - marker.size(), marker.size()) == marker;
}

Result<std::string> readFile(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe put where a file belongs would
  // wait for a writer that never comes; for a regular file it changes nothing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return sysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return sysError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error{EINVAL, "read " + path + ": not a regular file"};
  std::string data;
  // Files under /proc report size 0; the loop below reads to the end anyway.
  std::size_t capacity =
      S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  data.resize(capacity);
  std::size_t used = 0;
  while (true) {
    if (used == data.size()) data.resize(data.size() * 2);
    auto n = readFully(fd.get(), data.data() + used, data.size() - used);
    if (!n) return sysError("read", path, n.error().code);
    used += *n;
    if (used < data.size()) break;  // the end came before the buffer filled
  }
  data.resize(used);
  return data;
}

namespace {
long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

bool FileStamp::settled() const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now) - mtimeNs >= 2'000'000'000;
}

Result<std::string> CachedFile::read() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Gone or not a file: the plain read says why.
    return readFile(path_);
  }
  const FileStamp stamp = FileStamp::of(st);
  {
    const std::lock_guard lock(mutex_);
    if (bytes_ && stamp_ == stamp) return *bytes_;
  }
  // Read after the stat: the bytes are at least as new as the stamp, and a
  // later change shows in a later stamp.
  auto bytes = readFile(path_);
  if (bytes && stamp.settled()) {
    const std::lock_guard lock(mutex_);
    stamp_ = stamp;
    bytes_ = *bytes;
  }
  return bytes;
}

Result<FileReplacement> FileReplacement::begin(const std::string& path, mode_t mode) {
  FileReplacement r;
  r.path_ = path;
  r.target_ = resolveTarget(path);
  struct stat existing {};
  r.exists_ = ::stat(r.target_.c_str(), &existing) == 0;
  if (r.exists_ && S_ISDIR(existing.st_mode)) return sysError("open", path, EISDIR);
  // The rename would not need write permission on the file itself. A file
  // that the operator made read-only is refused, as an in-place write would
  // refuse it; whoever may write it anyway (root) replaces it, as in place.
  if (r.exists_ && ::faccessat(AT_FDCWD, r.target_.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    return sysError("open", path, errno);
  }
  r.mode_ = existing.st_mode & 07777;
  // A new file's mode goes through open(2) so that the kernel applies the
  // umask; an existing file's bits are copied with fchmod at commit.
  for (int attempt = 0; attempt < 100; ++attempt) {
    r.temp_ = tempNameFor(r.target_);
    r.fd_ = ::open(r.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, r.exists_ ? 0600 : mode);
    if (r.fd_ >= 0 || errno != EEXIST) break;
  }
  if (r.fd_ < 0) return sysError("open", path, errno);
  return r;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      exists_(other.exists_),
      mode_(other.mode_) {
  other.temp_.clear();
}

FileReplacement::~FileReplacement() {
  // The name goes first: once the descriptor is closed, nothing of the
  // replacement is left that a reader could still see.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

Error FileReplacement::commit(bool sync) {
  UniqueFd fd(std::exchange(fd_, -1));
  if (exists_ && ::fchmod(fd.get(), mode_) != 0) return sysError("chmod", path_, errno);
  if (sync && ::fsync(fd.get()) != 0) return sysError("sync", path_, errno);
  if (const int err = fd.close(); err != 0) return sysError("close", path_, err);
  if (Error e = swapIn(); failed(e) || !sync) return e;
  // The new name must reach the disk too, or a crash could bring back the
  // old content. The data itself is safe either way, so a failure here is
  // not reported.
  const int dirFd = ::open(dirPart(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

// Replacing a large file by rename(2) is slow twice over: the file system
// writes the new file's pages out before the rename returns (ext4 does, so
// that unsynced content survives a crash), and dropping the old file frees
// all its pages and blocks in the call. Exchanging the two names is as
// atomic and does neither; the old file, now under the temporary name, is
// unlinked at once but released off this thread. A synced replacement has
// its pages written already, and still gains the release.
Error FileReplacement::swapIn() {
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
    // No target to exchange with (or no support for it): a plain rename.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return sysError("rename", path_, errno);
    temp_.clear();
    return {};
  }
  const int old = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (::unlink(temp_.c_str()) != 0) {
    // Only a directory that took the target's place since begin gets here;
    // it goes back where it was.
    const int err = errno;
    if (old >= 0) ::close(old);
    ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE);
    return sysError("rename", path_, err);
  }
  temp_.clear();
  if (old >= 0) std::thread([old] { ::close(old); }).detach();
  return {};
}

Error writeFileAtomic(const std::string& path, mode_t mode, const std::function<Error(int fd)>& fill) {
  auto file = FileReplacement::begin(path, mode);
  if (!file) return file.error();
  if (Error e = fill(file->fd()); failed(e)) return sysError("write", path, e.code);
  return file->commit(true);
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, Durability durability) {
  auto file = FileReplacement::begin(path, mode);
  if (!file) return file.error();
  if (Error e = writeAll(file->fd(), data); failed(e)) return sysError("write", path, e.code);
  return file->commit(durability == Durability::Synced);
}

namespace {

// The text goes to the file in pieces as it is written, through a buffer
// that stays in the processor's cache: a large document's text is never
// whole in memory, so its pages are never faulted in, zeroed and copied
// out once more.
template <class V>
Error writePrettyInPieces(const std::string& path, const V& value) {
  return writeFileAtomic(path, 0644, [&value](int fd) {
    constexpr std::size_t kPiece = 256 * 1024;
    std::string buffer;
    buffer.reserve(kPiece + 64 * 1024);
    Error written;
    off_t offset = 0;
    off_t synced = 0;
    auto flush = [&](std::string_view piece) {
      if (failed(written)) return;
      written = writeAll(fd, piece);
      // The disk starts on each piece while the next is written, so that
      // the sync at the end finds most of the text already there.
      const off_t end = offset + static_cast<off_t>(piece.size());
      if (end - synced >= (4 << 20)) {
        (void)::sync_file_range(fd, synced, end - synced, SYNC_FILE_RANGE_WRITE);
        synced = end;
      }
      offset = end;
    };
    json::Writer(buffer, true, flush, kPiece).value(value);
    flush(buffer);
    return written;
  });
}

}  // namespace

Error writePrettyJSONFile(const std::string& path, const json::Value& value) { return writePrettyInPieces(path, value); }

Error writePrettyJSONFile(const std::string& path, const json::Node& value) { return writePrettyInPieces(path, value); }

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return sysError("open", path, errno);
  std::vector<DirEntry> entries;
  int err = 0;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      err = errno;
      break;
    }
    if (isDotOrDotDot(e->d_name)) continue;
    EntryType type = EntryType::Other;
    unsigned char dtype = e->d_type;
    if (dtype == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since readdir
        err = errno;
        const std::string name = joinPath(path, e->d_name);
        ::closedir(dir);
        return sysError("lstat", name, err);
      }
      dtype = S_ISREG(st.st_mode)   ? DT_REG
              : S_ISDIR(st.st_mode) ? DT_DIR
              : S_ISLNK(st.st_mode) ? DT_LNK
                                    : DT_FIFO;
    }
    if (dtype == DT_REG) type = EntryType::File;
    if (dtype == DT_DIR) type = EntryType::Directory;
    if (dtype == DT_LNK) type = EntryType::Symlink;
    entries.push_back(DirEntry{e->d_name, type});
  }
  ::closedir(dir);
  if (err != 0) return sysError("readdirent", path, err);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Error removeAll(const std::string& path) {
  if (path.empty()) return {};
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return sysError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return sysError("unlink", path, unlinkErr);

  // Depth-first over open directory descriptors: every step is relative to a
  // descriptor opened with O_NOFOLLOW, so a directory swapped for a link
  // while we work is never followed. The walk keeps its own stack.
  struct Frame {
    int fd;
    std::string path;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  Error first;
  auto note = [&](Error e) {
    if (!failed(first)) first = std::move(e);
  };
  const int rootFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootFd < 0) {
    if (errno == ENOENT) return {};
    return sysError("open", path, errno);
  }
  std::vector<Frame> stack;
  auto push = [&](int fd, std::string dirPath) {
    const int listFd = ::dup(fd);
    if (listFd < 0) {
      note(sysError("open", dirPath, errno));
      stack.push_back(Frame{fd, std::move(dirPath), {}});
      return;
    }
    auto names = readNames(listFd, dirPath);
    if (!names) note(names.error());
    stack.push_back(Frame{fd, std::move(dirPath), names ? std::move(*names) : std::vector<std::string>{}});
  };
  push(rootFd, path);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.names.size()) {
      const std::string& name = top.names[top.next++];
      if (::unlinkat(top.fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      const int err = errno;
      const std::string childPath = joinPath(top.path, name);
      if (err != EISDIR && err != EPERM && err != EACCES) {
        note(sysError("unlinkat", childPath, err));
        continue;
      }
      const int childFd = ::openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childFd < 0) {
        if (errno == ENOENT) continue;
        // Not a directory: the unlink failure is the one to report.
        note(errno == ENOTDIR || errno == ELOOP ? sysError("unlinkat", childPath, err)
                                                : sysError("open", childPath, errno));
        continue;
      }
      push(childFd, childPath);  // invalidates top
      continue;
    }
    ::close(top.fd);
    const std::string done = std::move(top.path);
    stack.pop_back();
    const int rc = stack.empty() ? ::rmdir(done.c_str())
                                 : ::unlinkat(stack.back().fd, pathBase(done).c_str(), AT_REMOVEDIR);
    if (rc != 0 && errno != ENOENT) note(sysError("unlinkat", done, errno));
  }
  return first;
}

Error makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return sysError("mkdir", path, ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  // Create each missing prefix in turn, from the top down.
  std::size_t pos = 0;
  while (true) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/') {
      if (::mkdir(prefix.c_str(), mode) != 0) {
        const int err = errno;
        if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return sysError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
        }
      }
    }
    if (pos == std::string::npos) break;
  }
  return {};
}

Result<std::string> executablePath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return sysError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

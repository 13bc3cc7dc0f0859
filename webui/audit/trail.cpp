#include "audit/trail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace audit {

namespace {

constexpr std::string_view kIdPrefix = "{\"id\":";
// Enough of a file's end to hold its last entries; a file whose tail holds
// no id is read whole.
constexpr std::size_t kTailBytes = 64 * 1024;

// Reads up to len bytes at offset (fewer at the end of the file).
std::string readAt(int fd, off_t offset, std::size_t len) {
  std::string out(len, '\0');
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out.data() + got, len - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::uint64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The largest id that starts a line of text; a line cut short by a crash
// still counts, since its id was given out.
std::optional<std::uint64_t> largestId(std::string_view text) {
  std::optional<std::uint64_t> best;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto id = entryId(text.substr(start, end - start)); id && (!best || *id > *best)) best = id;
    start = end + 1;
  }
  return best;
}

// The last id of one file: from its tail, or from the whole of it.
std::optional<std::uint64_t> lastIdOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::uint64_t size = fileSize(fd);
  const std::uint64_t from = size > kTailBytes ? size - kTailBytes : 0;
  auto id = largestId(readAt(fd, static_cast<off_t>(from), static_cast<std::size_t>(size - from)));
  if (!id && from > 0) id = largestId(readAt(fd, 0, static_cast<std::size_t>(size)));
  ::close(fd);
  return id;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> entryId(std::string_view line) {
  if (!line.starts_with(kIdPrefix)) return std::nullopt;
  line.remove_prefix(kIdPrefix.size());
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
  if (ec != std::errc{} || end == line.data()) return std::nullopt;
  return id;
}

Trail::Trail(std::string path, TrailLimits limits, EntrySink sink)
    : path_(std::move(path)), limits_(limits), sink_(std::move(sink)) {}

Trail::~Trail() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Trail::fileName(int index) const {
  return index == 0 ? path_ : path_ + "." + std::to_string(index);
}

void Trail::open() {
  const std::lock_guard lock(mutex_);
  for (int i = 0; i < limits_.keptFiles; ++i) {
    if (auto id = lastIdOf(fileName(i))) {
      lastId_ = std::max(lastId_, *id);
      break;
    }
  }
  openLive();
}

bool Trail::openLive() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    noteFailure(fileError("open", path_, errno));
    return false;
  }
  size_ = fileSize(fd_);
  // A line cut short by a crash is closed, so the next entry starts a line.
  if (size_ > 0) {
    const int rfd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd >= 0) {
      if (readAt(rfd, static_cast<off_t>(size_ - 1), 1) != "\n" && writeAll(fd_, "\n")) ++size_;
      ::close(rfd);
    }
  }
  return true;
}

void Trail::rotate() {
  ::close(fd_);
  fd_ = -1;
  for (int i = limits_.keptFiles - 1; i >= 1; --i) {
    const std::string from = fileName(i - 1);
    if (::rename(from.c_str(), fileName(i).c_str()) != 0 && errno != ENOENT) {
      noteFailure(fileError("rename", from, errno));
    }
  }
  openLive();
}

void Trail::noteFailure(const std::string& message) {
  if (failing_) return;
  failing_ = true;
  logLine("Audit trail: " + message + "; entries are not being kept");
}

std::uint64_t Trail::append(std::string_view fields, std::string_view time) {
  std::string line;
  line.reserve(fields.size() + 64);
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = ++lastId_;
  line.append(kIdPrefix);
  appendNumber(line, id);
  line.append(",\"time\":\"").append(time).append("\",");
  line.append(fields.substr(std::min<std::size_t>(1, fields.size())));
  if (fd_ >= 0 && size_ > 0 && size_ + line.size() + 1 > limits_.maxFileBytes && limits_.keptFiles > 1)
    rotate();
  if (fd_ >= 0 || openLive()) {
    line.push_back('\n');
    if (writeAll(fd_, line)) {
      size_ += line.size();
      if (failing_) {
        failing_ = false;
        logLine("Audit trail: writing to " + path_ + " again");
      }
    } else {
      const int err = errno;
      // A part of a line would corrupt the next one: take it back.
      if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
      noteFailure(fileError("write", path_, err));
    }
    line.pop_back();
  }
  if (sink_) sink_(line);
  return id;
}

std::uint64_t Trail::lastId() const {
  const std::lock_guard lock(mutex_);
  return lastId_;
}

void Trail::scan(std::optional<std::uint64_t> before, const std::function<bool(std::string_view line)>& visit) const {
  // The files are opened under the lock, so that a rotation cannot slip in
  // between two of them; what they hold is read after it.
  std::vector<UniqueFd> files;
  {
    const std::lock_guard lock(mutex_);
    for (int i = 0; i < limits_.keptFiles; ++i) {
      const int fd = ::open(fileName(i).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) files.emplace_back(fd);
    }
  }
  for (const UniqueFd& file : files) {
    const std::string text = readAt(file.get(), 0, static_cast<std::size_t>(fileSize(file.get())));
    // Ids increase through a file: one whose first entry is not older than
    // before holds nothing older.
    if (auto first = entryId(text); before && first && *first >= *before) continue;
    std::string_view rest = text;
    while (!rest.empty()) {
      if (rest.back() == '\n') {
        rest.remove_suffix(1);
        continue;
      }
      const std::size_t nl = rest.rfind('\n');
      const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(0, nl);
      const auto id = entryId(line);
      if (!id || (before && *id >= *before)) continue;
      if (!visit(line)) return;
    }
  }
}

Page Trail::read(std::optional<std::uint64_t> before, std::size_t limit) const {
  Page page;
  scan(before, [&](std::string_view line) {
    // A line that is not a whole entry (hand-edited, cut short) is passed over.
    const auto parsed = json::parseDocument(line);
    if (!parsed || !parsed->isObject()) return true;
    if (page.entries.size() == limit) {
      page.next = entryId(page.entries.back());
      return false;
    }
    page.entries.emplace_back(line);
    return true;
  });
  return page;
}

}  // namespace audit

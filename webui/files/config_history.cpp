/*
 * Keeps numbered copies of replaced configuration bytes in one folder and prunes them, with no
 * index beside the files: a version's id and digest come from its name, its size and time from
 * stat. Keeping a version lists the folder first, takes the next id from the newest entry, writes
 * the file, sets its time and then drops what no longer fits. Nothing here locks, so callers must
 * keep one version at a time, or two calls could pick the same id.
 */
#include "files/config_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/fsutil.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace {

constexpr std::size_t kShaHexDigits = 64;
// Enough digits for any uint64, so every id reads back as a number.
constexpr std::size_t kMaxIdDigits = 19;

bool isHexDigest(std::string_view s) {
  return s.size() == kShaHexDigits && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "<id>-<sha256>.json", or none for any other name.
std::optional<ConfigVersion> versionOfName(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  // The first dash splits the name; a second one would land in the digest part and fail the hex
  // check.
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto id = parseVersionId(name.substr(0, dash));
  const std::string_view sha = name.substr(dash + 1);
  if (!id || !isHexDigest(sha)) return std::nullopt;
  ConfigVersion v;
  v.id = *id;
  v.sha256 = std::string(sha);
  return v;
}

std::string pathIn(const std::string& dir, const std::string& name) { return dir + "/" + name; }

}  // namespace

std::optional<std::uint64_t> parseVersionId(std::string_view text) {
  // Nineteen digits stay below 2^64, so the conversion cannot overflow.
  if (text.empty() || text.size() > kMaxIdDigits) return std::nullopt;
  std::uint64_t id = 0;
  // from_chars stops at the first character that is not a digit, so "1/restore" ends early and
  // fails the end check.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc{} || end != text.data() + text.size() || text.front() == '+') return std::nullopt;
  return id;
}

Result<std::vector<ConfigVersion>> listConfigVersions(const std::string& dir) {
  auto entries = listDir(dir);
  if (!entries) {
    if (entries.error().code == ENOENT) return std::vector<ConfigVersion>{};
    return entries.error();
  }
  std::vector<ConfigVersion> out;
  for (const DirEntry& e : *entries) {
    if (e.type != EntryType::File) continue;
    auto v = versionOfName(e.name);
    if (!v) continue;
    struct stat st {};
    if (::stat(pathIn(dir, e.name).c_str(), &st) != 0) continue;  // gone since the listing
    v->bytes = static_cast<std::uint64_t>(st.st_size);
    v->savedMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    v->file = e.name;
    out.push_back(std::move(*v));
  }
  // Compared as numbers, since by name 10 would come before 9; keepConfigVersion relies on the
  // newest being in front.
  std::sort(out.begin(), out.end(),
            [](const ConfigVersion& a, const ConfigVersion& b) { return a.id > b.id; });
  return out;
}

// A folder that cannot be listed gives none, the same as an id that is not kept.
std::optional<ConfigVersion> findConfigVersion(const std::string& dir, std::uint64_t id) {
  auto versions = listConfigVersions(dir);
  if (!versions) return std::nullopt;
  for (ConfigVersion& v : *versions) {
    if (v.id == id) return std::move(v);
  }
  return std::nullopt;
}

void dropConfigVersion(const std::string& dir, const ConfigVersion& version) {
  ::unlink(pathIn(dir, version.file).c_str());
}

Result<ConfigVersion> keepConfigVersion(const std::string& dir, std::string_view bytes, std::int64_t savedMs,
                                        HistoryBounds bounds) {
  // Checked before the folder is touched, so a refused version costs no older one its place.
  if (bounds.maxVersions == 0 || bytes.size() > bounds.maxBytes) {
    return Error{EFBIG, "a version of " + std::to_string(bytes.size()) +
                            " bytes is larger than the history keeps (" + std::to_string(bounds.maxBytes) +
                            " bytes)"};
  }
  if (Error made = makeDirs(dir); failed(made)) return made;
  auto versions = listConfigVersions(dir);
  if (!versions) return versions.error();
  ConfigVersion kept;
  kept.id = versions->empty() ? 1 : versions->front().id + 1;
  kept.sha256 = sha256Hex(bytes);
  kept.bytes = bytes.size();
  kept.savedMs = savedMs;
  kept.file = std::to_string(kept.id) + "-" + kept.sha256 + ".json";
  const std::string path = pathIn(dir, kept.file);
  if (Error written = writeFileAtomic(path, bytes, 0644); failed(written)) {
    // A folder this call made and could not fill is not left behind (it
    // stays when it holds anything).
    if (versions->empty()) ::rmdir(dir.c_str());
    return written;
  }
  // The version's time is when it was saved, not when it was replaced.
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  // 1797000000123 ms becomes 1797000000 s and 123000000 ns.
  times[1].tv_sec = static_cast<time_t>(savedMs / 1000);
  times[1].tv_nsec = static_cast<long>(savedMs % 1000) * 1000000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    // Saved first, since unlink may overwrite errno. The file goes because its time would be that
    // of the write, not of the save.
    const int err = errno;
    ::unlink(path.c_str());
    return Error{err, fileError("utimensat", path, err)};
  }
  // Oldest first out, until both bounds hold again with the new one in.
  std::uint64_t total = bytes.size();
  std::size_t count = 1;
  bool full = false;
  for (const ConfigVersion& v : *versions) {  // newest first
    // Once one version does not fit, everything older goes too. With a bound of 10 bytes, a new 6
    // and older 5 and 1: 6 + 5 = 11 drops the 5, and the 1 follows although 6 + 1 would fit.
    full = full || count + 1 > bounds.maxVersions || total + v.bytes > bounds.maxBytes;
    if (full) {
      dropConfigVersion(dir, v);
      continue;
    }
    ++count;
    total += v.bytes;
  }
  return kept;
}

#pragma once
// The versions of the configuration that saves replaced, kept as files of
// one folder of the project root: "<id>-<sha256>.json", the bytes as they
// were, with the time they were saved as the file's modification time. Ids
// increase with each version kept; the oldest go first once the folder holds
// more versions or bytes than its bounds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

inline constexpr const char* kConfigHistoryDir = "config-history";
inline constexpr std::size_t kConfigHistoryMaxVersions = 100;
inline constexpr std::uint64_t kConfigHistoryMaxBytes = 64ull << 20;

struct HistoryBounds {
  std::size_t maxVersions = kConfigHistoryMaxVersions;
  std::uint64_t maxBytes = kConfigHistoryMaxBytes;
};

struct ConfigVersion {
  std::uint64_t id = 0;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::int64_t savedMs = 0;  // when this version was saved, Unix milliseconds
  std::string file;          // its file name inside the folder
};

// Keeps `bytes`, saved at savedMs, as the newest version, then drops the
// oldest versions beyond the bounds. A version larger than the byte bound
// on its own is not kept. Returns the new version.
Result<ConfigVersion> keepConfigVersion(const std::string& dir, std::string_view bytes, std::int64_t savedMs,
                                        HistoryBounds bounds = {});

// The versions kept, newest first. A missing folder holds none; files of
// any other name are not versions.
Result<std::vector<ConfigVersion>> listConfigVersions(const std::string& dir);

// A version id as a request names it: decimal digits only, so that no
// text can name a file outside the folder.
std::optional<std::uint64_t> parseVersionId(std::string_view text);

// The kept version with this id, if there is one.
std::optional<ConfigVersion> findConfigVersion(const std::string& dir, std::uint64_t id);

// Removes one version (a save that failed, or that changed nothing, keeps
// none).
void dropConfigVersion(const std::string& dir, const ConfigVersion& version);

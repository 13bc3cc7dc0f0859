/*
 * Hashes the whole file afresh on each call, keeping nothing between calls.
 */
#include "panel/config_file.hpp"

#include "base/fsutil.hpp"
#include "base/sha256.hpp"

std::optional<std::string> configFileSha256() {
  const auto bytes = readFile(kConfigPath);
  if (!bytes) return std::nullopt;
  return sha256Hex(*bytes);
}

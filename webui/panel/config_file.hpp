#pragma once
// The measurement program's configuration file, which the configuration
// endpoints store and every job records the digest of at its start.
#include <optional>
#include <string>

inline constexpr const char* kConfigPath = "vantrel_tui_config.json";

// The SHA-256 of the file's bytes as they are now; none when it cannot be
// read (a missing file included).
std::optional<std::string> configFileSha256();

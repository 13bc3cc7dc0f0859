#pragma once
#include <optional>
#include <string>
#include <string_view>

// The value of the last "KEY=..." line of a .env text whose key is exactly
// key, if any. Lines are split at LF and trimmed of Unicode white space;
// empty lines and lines starting with "#" are skipped; no quote removal,
// escapes or expansion.
std::optional<std::string> dotenvValue(std::string_view contents, std::string_view key);

// The value of the last "AUTH_PASSWORD=..." line, as dotenvValue reads it.
std::optional<std::string> dotenvPassword(std::string_view contents);

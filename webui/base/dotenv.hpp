#pragma once
#include <optional>
#include <string>
#include <string_view>

// The value of the last "AUTH_PASSWORD=..." line of a .env text, if any.
// Lines are split at LF and trimmed of Unicode white space; empty lines and
// lines starting with "#" are skipped; the key must be exactly AUTH_PASSWORD;
// no quote removal, escapes or expansion.
std::optional<std::string> dotenvPassword(std::string_view contents);

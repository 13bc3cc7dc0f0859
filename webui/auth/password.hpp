#pragma once
#include <string_view>

// Whether given is exactly authPassword (same length, same bytes). The time
// taken depends on the length of given only, so it leaks nothing about the
// stored password's content or length.
bool passwordMatches(std::string_view given);

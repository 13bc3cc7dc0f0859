#pragma once
#include <string_view>

// The standard reason phrase of a status ("Found", "Moved Permanently", ...);
// empty for a status without one.
std::string_view statusText(int status);

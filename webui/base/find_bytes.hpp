#pragma once
// Finding a byte string in a large buffer (a form delimiter in an upload),
// faster than memmem(3) for needles of a few dozen bytes.
#include <cstddef>
#include <string_view>

// Offset of the first occurrence of needle in haystack; npos when none. An
// empty needle is found at 0.
std::size_t findBytes(std::string_view haystack, std::string_view needle);

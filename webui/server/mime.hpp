#pragma once
#include <string>
#include <string_view>

// Content type by file extension: the built-in table first, then the host's
// mime.types (text/* types get "; charset=utf-8"). Empty when unknown.
std::string mimeTypeByExtension(std::string_view fileName);

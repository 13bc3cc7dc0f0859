#pragma once
#include <string_view>

// Content type of data by the WHATWG MIME Sniffing Standard, looking at no
// more than the first 512 bytes ("text/plain; charset=utf-8",
// "text/html; charset=utf-8", "image/png", "application/octet-stream", ...).
std::string_view sniffContentType(std::string_view data);

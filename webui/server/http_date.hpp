#pragma once
// HTTP dates (RFC 9110 section 5.6.7).
#include <ctime>
#include <optional>
#include <string_view>

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of t into buf.
std::string_view formatHttpDate(std::time_t t, char (&buf)[32]);

// Any of the three forms a recipient must accept: IMF-fixdate, RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
std::optional<std::time_t> parseHttpDate(std::string_view text);

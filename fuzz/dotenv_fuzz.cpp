// The .env reader on arbitrary bytes: never crashes, and a found password is
// always trimmed text taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/dotenv.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto password = dotenvPassword(text)) {
    if (trimUnicodeSpace(*password) != *password) std::abort();
    if (!password->empty() && text.find(*password) == std::string_view::npos) std::abort();
  }
  return 0;
}

// Path cleaning: idempotent, and a rooted path never climbs above the root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The slash goes in front of whatever the input holds, be it another slash or nothing, so empty
  // input cleans "/".
  const std::string rooted = cleanPath("/" + std::string(text));
  if (cleanPath(rooted) != rooted) std::abort();
  if (rooted.empty() || rooted.front() != '/') std::abort();
  if (rooted == "/.." || rooted.starts_with("/../") || rooted.find("/../") != std::string::npos ||
      rooted.ends_with("/.."))
    std::abort();
  // Without the added slash the result may be relative, so only idempotence is asked of it.
  const std::string plain = cleanPath(text);
  if (cleanPath(plain) != plain) std::abort();
  return 0;
}

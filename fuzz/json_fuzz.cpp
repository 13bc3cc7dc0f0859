// The JSON reader on arbitrary bytes, in both modes; whatever it accepts must
// survive a round trip through the writer unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"

namespace {
void roundTrip(const json::Value& v) {
  const std::string once = json::write(v);
  auto again = json::parseDocument(once);
  if (!again.ok() || json::write(*again) != once) std::abort();
  auto pretty = json::parseDocument(json::writePretty(v));
  if (!pretty.ok() || json::write(*pretty) != once) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = json::parseDocument(text); doc.ok()) roundTrip(*doc);
  if (auto first = json::parseFirst(text); first.ok()) roundTrip(*first);
  return 0;
}

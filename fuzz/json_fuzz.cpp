// The JSON reader on arbitrary bytes, in both modes; whatever it accepts must
// survive a round trip through the writer (compact and pretty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"

namespace {
// Invalid UTF-8 is written as U+FFFD, so two keys that differ only in invalid
// bytes come out equal and the reader keeps one of them: the first write may
// lose members on reading back. From then on the text is a fixed point, and
// when nothing was replaced the first write is one already.
void roundTrip(const json::Value& v) {
  const std::string once = json::write(v);
  auto again = json::parseDocument(once);
  if (!again.ok()) std::abort();
  const std::string twice = json::write(*again);
  if (once.find("\xEF\xBF\xBD") == std::string::npos && once.find("\\ufffd") == std::string::npos &&
      twice != once)
    std::abort();
  auto third = json::parseDocument(twice);
  if (!third.ok() || json::write(*third) != twice) std::abort();
  auto pretty = json::parseDocument(json::writePretty(*again));
  if (!pretty.ok() || json::write(*pretty) != twice) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = json::parseDocument(text); doc.ok()) roundTrip(*doc);
  if (auto first = json::parseFirst(text); first.ok()) roundTrip(*first);
  return 0;
}

/*
 * Keeps headers in a flat vector and scans it linearly, ignoring ASCII case in names. Lookup stops
 * at the first match, while removal takes out every match.
 */
#include "server/headers.hpp"

#include <algorithm>

#include "base/text.hpp"

// The view points into the list, so a later change can invalidate it.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (equalsIgnoreAsciiCase(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& item) { return equalsIgnoreAsciiCase(item.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // Deleting first means a replaced header moves to the end.
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { items_.emplace_back(name, value); }

void Headers::del(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return equalsIgnoreAsciiCase(item.first, name); });
}

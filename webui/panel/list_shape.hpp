#pragma once
// The shape of the panel's stored documents (the board list, the
// configuration): a list of objects, null elements allowed, or null.
#include <string>

#include "base/json.hpp"

// Why the value is not of that shape, or an empty text when it is. For
// either JSON model: a Value, or a Node of a Document.
template <class V>
std::string listShapeProblem(const V& v) {
  if (v.isNull()) return {};
  if (!v.isArray()) return std::string("cannot read ") + json::typeName(v) + " as a list of objects";
  const auto& items = v.asArray();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].isObject() && !items[i].isNull()) {
      return "element " + std::to_string(i) + " of the list is " + json::typeName(items[i]) +
             ", not an object";
    }
  }
  return {};
}

/*
 * Tells why a parsed JSON value is not a list of objects, stopping at the first wrong element,
 * counted from 0; null passes, alone or as an element.
 */
#include "panel/list_shape.hpp"

std::string listShapeProblem(const json::Value& v) {
  if (v.isNull()) return {};
  if (!v.isArray()) return std::string("cannot read ") + json::typeName(v) + " as a list of objects";
  const json::Array& items = v.asArray();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].isObject() && !items[i].isNull()) {
      return "element " + std::to_string(i) + " of the list is " + json::typeName(items[i]) +
             ", not an object";
    }
  }
  return {};
}

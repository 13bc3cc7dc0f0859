#pragma once
// The shape of the panel's stored documents (the board list, the
// configuration): a list of objects, null elements allowed, or null.
#include <string>

#include "base/json.hpp"

// Why the value is not of that shape, or an empty text when it is.
std::string listShapeProblem(const json::Value& v);

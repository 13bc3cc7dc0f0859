#pragma once
// The shape the stored configuration must have.
#include <string>

#include "base/json.hpp"

// The stored form is a list of objects (null elements allowed) or null.
// Returns why the value is not one, or an empty text.
std::string listShapeProblem(const json::Node& v);

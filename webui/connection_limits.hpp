#pragma once
#include "server/server_limits.hpp"

// The connection limits this binary serves with.
ServerLimits serverLimits();

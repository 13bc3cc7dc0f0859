#pragma once
#include "server/router.hpp"

// The route table: which handler at which path, which are behind the gate.
Router buildRoutes();

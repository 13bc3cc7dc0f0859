#pragma once
// Static file tree: redirects, listings, content types, conditional requests,
// byte ranges, HEAD. No request path leads outside root except a symbolic
// link placed inside the tree.
#include <string>

#include "server/router.hpp"

Handler fileServer(std::string root);

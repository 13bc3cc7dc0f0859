#pragma once
#include <string>

#include "server/router.hpp"

// Sets Cache-Control "no-cache, no-store, must-revalidate", Pragma "no-cache"
// and Expires "0", then passes the request on.
Handler noCacheMiddleware(Handler next);

// Removes prefix from the decoded and raw paths (on a copy of the request);
// 404 "404 page not found" when it does not prefix them.
Handler stripPrefixMiddleware(std::string prefix, Handler next);

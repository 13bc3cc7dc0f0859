/*
 * Wraps a handler in another that owns it and acts before passing the request on, either setting
 * reply headers or shortening the path.
 */
#include "server/middleware.hpp"

#include <utility>

#include "base/text.hpp"
#include "server/replies.hpp"

Handler noCacheMiddleware(Handler next) {
  return [next = std::move(next)](Reply& reply, const Request& request) {
    // Set before next runs, so the inner handler can still replace them.
    Headers& h = reply.headers();
    h.set("Cache-Control", "no-cache, no-store, must-revalidate");
    h.set("Pragma", "no-cache");
    h.set("Expires", "0");
    next(reply, request);
  };
}

Handler stripPrefixMiddleware(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](Reply& reply, const Request& request) {
    // Both forms must lose the prefix: a raw path spelled differently
    // ("/dat%61/...") would otherwise be cut at the wrong place.
    const bool pathHas = startsWith(request.path, prefix);
    // An empty rawPath counts as a match and stays empty below.
    const bool rawHas = request.rawPath.empty() || startsWith(request.rawPath, prefix);
    if (!pathHas || prefix.empty() || !rawHas) {
      replyError(reply, 404, "404 page not found");
      return;
    }
    // The request is const, so the paths are cut in a copy: prefix "/data" turns "/data/a" into
    // "/a".
    Request inner = request;
    inner.path.erase(0, prefix.size());
    if (!inner.rawPath.empty()) inner.rawPath.erase(0, prefix.size());
    next(reply, inner);
  };
}

/*
 * Picks the handler for a request and runs it. In serve the first stage that answers ends the
 * request: guards, path check, redirect to the clean path, exact pattern, redirect to a subtree's
 * root, longest subtree, 404. Redirects are built from the escaped path, while patterns are
 * matched against the decoded one.
 */
#include "server/router.hpp"

#include <string>
#include <utility>

#include "base/text.hpp"
#include "server/replies.hpp"

namespace {

bool isSubtree(const std::string& pattern) { return !pattern.empty() && pattern.back() == '/'; }

// The clean form of an escaped request path: doubled "/" folded, "." and
// ".." resolved, a trailing "/" kept.
std::string cleanRequestPath(std::string_view p) {
  std::string out = cleanPath(p);
  // back() needs a non-empty p, which serve checks beforehand. The root is left out so that it
  // does not become "//".
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

void redirectKeepingQuery(Reply& reply, const Request& request, std::string location) {
  replyRedirect(reply, request, keepingQuery(std::move(location), request), 301);
}

}  // namespace

Handler byMethod(Methods m) {
  return [m = std::move(m)](Reply& reply, const Request& request) {
    const std::string& method = request.method;
    const Handler* chosen = method == "GET"      ? &m.get
                            : method == "POST"   ? &m.post
                            : method == "DELETE" ? &m.del
                                                 : nullptr;
    // A method named in Methods but left without a handler falls back to any as well.
    if (chosen == nullptr || !*chosen) chosen = &m.any;
    if (!*chosen) {
      replyMethodNotAllowed(reply);
      return;
    }
    (*chosen)(reply, request);
  };
}

void Router::add(std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
}

void Router::guard(Guard check) { guards_.push_back(std::move(check)); }

void Router::serve(Reply& reply, const Request& request) const {
  for (const Guard& check : guards_) {
    if (check(reply, request)) return;
  }
  // "*" (OPTIONS *) and anything else that is not a path names no route.
  if (request.rawPath.empty() || request.rawPath.front() != '/') {
    replyError(reply, 400, "Bad Request");
    return;
  }
  if (std::string clean = cleanRequestPath(request.rawPath); clean != request.rawPath) {
    redirectKeepingQuery(reply, request, std::move(clean));
    return;
  }

  const std::string& path = request.path;
  const Route* best = nullptr;
  const Route* bareRoot = nullptr;
  for (const Route& r : routes_) {
    if (!isSubtree(r.pattern)) {
      if (r.pattern == path) {
        r.handler(reply, request);
        return;
      }
      continue;
    }
    if (startsWith(path, r.pattern)) {
      // The longest pattern wins whatever the order of adding: "/a/b/c" goes to "/a/b/" over
      // "/a/". Between equal patterns the first added stays.
      if (best == nullptr || r.pattern.size() > best->pattern.size()) best = &r;
    } else if (r.pattern.size() == path.size() + 1 && startsWith(r.pattern, path)) {
      bareRoot = &r;
    }
  }
  // Loop ended without an exact match, so "/data" may go to "/data/".
  if (bareRoot != nullptr) {
    // Comes before best is used, so "/data" is redirected even when a "/" pattern also matches it.
    redirectKeepingQuery(reply, request, request.rawPath + "/");
    return;
  }
  if (best == nullptr) {
    replyError(reply, 404, "404 page not found");
    return;
  }
  best->handler(reply, request);
}

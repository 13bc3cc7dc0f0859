#include <string>
#include <utility>

#include "auth/auth.hpp"
#include "auth/tokens.hpp"
#include "server/replies.hpp"

bool gateRefuses(const Request& request) {
  if (authPassword.empty()) return false;
  const auto token = request.cookie("auth_token");
  return !(token && !token->empty() && authTokens.gateAdmits(*token));
}

Handler authMiddleware(Handler next) {
  return [next = std::move(next)](Reply& reply, const Request& request) {
    if (!gateRefuses(request)) {
      next(reply, request);
      return;
    }
    // API callers are scripts and want a status; browsers asking for a page
    // or a file are sent to the login page instead.
    if (request.path.starts_with("/api/")) {
      replyError(reply, 401, "Unauthorized");
    } else {
      replyRedirect(reply, request, "/login", 302);
    }
  };
}

Handler privateCacheMiddleware(std::string cacheControl, Handler next) {
  return
      [cacheControl = std::move(cacheControl), next = std::move(next)](Reply& reply, const Request& request) {
        // What lies behind the password must not outlive the session in a
        // browser's or a proxy's cache.
        if (!authPassword.empty()) reply.headers().set("Cache-Control", cacheControl);
        next(reply, request);
      };
}

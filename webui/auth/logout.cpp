/*
 * Ends a session on both sides, dropping the token from the shared table and expiring the
 * browser's cookie, and reports whether a password is set.
 */
#include "audit/audit.hpp"
#include "auth/auth.hpp"
#include "auth/tokens.hpp"
#include "base/json.hpp"
#include "server/replies.hpp"

void logoutHandler(Reply& reply, const Request& request) {
  // Without a token the reply is still ok and the cookie is still cleared.
  if (const auto token = request.cookie("auth_token"); token && !token->empty()) authTokens.remove(*token);
  // The same attributes as the session cookie, so the browser replaces it.
  reply.headers().add("Set-Cookie", "auth_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  replyJSON(reply, json::Object{{"status", "ok"}});
  audit::record(request, "logout", audit::Outcome::Ok);
}

void authStateHandler(Reply& reply, const Request&) {
  replyJSON(reply, json::Object{{"password_set", !authPassword.empty()}});
}

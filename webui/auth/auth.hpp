#pragma once
// Optional password protection: session tokens, the gate, login endpoints.
#include <string>
#include <string_view>

#include "server/router.hpp"

// The one password; empty means protection is off. Set once by start-up
// before any other thread exists, read without a lock afterwards.
extern std::string authPassword;

Handler authMiddleware(Handler next);
// True when the gate turns this request away (no password: never).
bool gateRefuses(const Request& request);

// With a password set, keeps what next answers out of caches that outlive
// the session: sets Cache-Control to cacheControl before next runs. next may
// replace it (event streams do) or drop it (the file trees' errors do).
// Without a password, next runs unchanged.
Handler privateCacheMiddleware(std::string cacheControl, Handler next);
void loginAPIHandler(Reply& reply, const Request& request);
void loginPageHandler(Reply& reply, const Request& request);
// POST /api/logout: forgets the caller's token and clears its cookie.
void logoutHandler(Reply& reply, const Request& request);
// GET /api/auth: whether a password protects the panel, so the front end
// knows whether logging out means anything.
void authStateHandler(Reply& reply, const Request& request);

// The login page, compiled into the binary from login.html.
std::string_view loginPageText();

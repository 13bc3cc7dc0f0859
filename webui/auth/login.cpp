#include <cstddef>
#include <optional>
#include <string>

#include "auth/auth.hpp"
#include "auth/password.hpp"
#include "auth/throttle.hpp"
#include "auth/tokens.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "server/body.hpp"
#include "server/replies.hpp"

namespace {

// A login body is a few dozen bytes; reading an endless one into memory
// would let any client exhaust it without knowing the password.
struct LoginRequest {
  std::string Password;
};

// The first JSON value of the body; a missing key or null leaves the
// password empty, any other type than text fails.
std::optional<LoginRequest> decodeLoginRequest(std::string_view body) {
  auto value = json::parseFirst(body);
  if (!value) return std::nullopt;
  LoginRequest login;
  if (value->isNull()) return login;
  if (!value->isObject()) return std::nullopt;
  const json::Value* password = json::findField(value->asObject(), "password");
  if (password == nullptr || password->isNull()) return login;
  if (!password->isString()) return std::nullopt;
  login.Password = password->asString();
  return login;
}

std::string sessionCookie(const std::string& token) {
  return "auth_token=" + token + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax";
}

}  // namespace

void loginAPIHandler(Reply& reply, const Request& request) {
  if (request.method != "POST") {
    replyError(reply, 405, "Method Not Allowed");
    return;
  }
  // A guesser gets a few tries per window, whatever it sends.
  const std::string client = clientAddress(request);
  if (const long long wait = loginThrottle.retryAfter(client, LoginThrottle::Clock::now()); wait > 0) {
    const std::string seconds = std::to_string(wait);
    reply.headers().set("Retry-After", seconds);
    reply.headers().set("Content-Type", "application/json");
    reply.writeHeader(429);
    replyJSON(reply, json::Object{{"error", "Too many failed logins; try again in " + seconds + " s"}});
    return;
  }
  auto body = readBodyUpTo(request, kMaxRecordBody);
  if (!body) {
    replyError(reply, 400, "Bad Request");
    return;
  }
  auto login = decodeLoginRequest(body->bytes);
  if (!login) {
    // A cut-off body that still held a whole first value decodes as usual.
    if (body->truncated) {
      replyError(reply, 413, "Request Entity Too Large");
    } else {
      replyError(reply, 400, "Bad Request");
    }
    return;
  }
  if (!passwordMatches(login->Password)) {
    // One line per failure, naming the address, so that tools watching the
    // log can act on it; never what was tried.
    loginThrottle.recordFailure(client, LoginThrottle::Clock::now());
    logLine("Failed login from " + client);
    reply.headers().set("Content-Type", "application/json");
    reply.writeHeader(401);
    replyJSON(reply, json::Object{{"error", "Invalid password"}});
    return;
  }
  auto token = generateToken();
  if (!token) {
    replyError(reply, 500, "Internal Server Error");
    return;
  }
  loginThrottle.recordSuccess(client);
  // Each login adds a token, so this is where the table would grow.
  authTokens.purgeExpired();
  authTokens.store(*token);
  reply.headers().add("Set-Cookie", sessionCookie(*token));
  reply.headers().set("Content-Type", "application/json");
  reply.writeHeader(200);
  replyJSON(reply, json::Object{{"status", "ok"}});
}

void loginPageHandler(Reply& reply, const Request& request) {
  if (authPassword.empty()) {
    replyRedirect(reply, request, "/", 302);
    return;
  }
  // Unlike the gate, an empty cookie value is looked up too; it is never
  // found, since no token is empty.
  const auto token = request.cookie("auth_token");
  if (token && authTokens.pageAccepts(*token)) {
    replyRedirect(reply, request, "/", 302);
    return;
  }
  reply.headers().set("Content-Type", "text/html; charset=utf-8");
  reply.writeHeader(200);
  reply.write(loginPageText());
}

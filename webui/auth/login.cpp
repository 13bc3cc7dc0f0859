#include <cstddef>
#include <optional>
#include <string>

#include "audit/audit.hpp"
#include "auth/auth.hpp"
#include "auth/password.hpp"
#include "auth/throttle.hpp"
#include "auth/tokens.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "panel/record_limit.hpp"
#include "server/body.hpp"
#include "server/client_address.hpp"
#include "server/replies.hpp"

namespace {

struct LoginRequest {
  std::string Password;
};

// The first JSON value of the body; a missing key or null leaves the
// password empty, any other type than text fails. The reply never says why.
Result<LoginRequest> decodeLoginRequest(std::string_view body) {
  auto value = json::parseFirst(body);
  if (!value) return value.error();
  LoginRequest login;
  if (value->isNull()) return login;
  if (!value->isObject()) return Error{0, "not an object"};
  const json::Value* password = json::findField(value->asObject(), "password");
  if (password == nullptr || password->isNull()) return login;
  if (!password->isString()) return Error{0, "password is not text"};
  login.Password = password->asString();
  return login;
}

std::string sessionCookie(const std::string& token) {
  return "auth_token=" + token + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax";
}

}  // namespace

void loginAPIHandler(Reply& reply, const Request& request) {
  // A guesser gets a few tries per window, whatever it sends.
  const std::string client = clientAddress(request);
  if (const long long wait = loginThrottle.retryAfter(client, LoginThrottle::Clock::now()); wait > 0) {
    const std::string seconds = std::to_string(wait);
    reply.headers().set("Retry-After", seconds);
    reply.writeHeader(429);
    replyJSON(reply, json::Object{{"error", "Too many failed logins; try again in " + seconds + " s"}});
    audit::record(request, "login", audit::Outcome::Refused, {{"reason", "throttled"}});
    return;
  }
  // A login body is a few dozen bytes; reading an endless one into memory
  // would let any client exhaust it without knowing the password.
  auto login = readRecord(request, reply, kMaxRecordBody, decodeLoginRequest, "Bad Request");
  if (!login) {
    audit::recordReply(request, "login", reply);
    return;
  }
  if (!passwordMatches(login->Password)) {
    // One line per failure, naming the address, so that tools watching the
    // log can act on it; never what was tried.
    loginThrottle.recordFailure(client, LoginThrottle::Clock::now());
    logLine("Failed login from " + client);
    reply.writeHeader(401);
    replyJSON(reply, json::Object{{"error", "Invalid password"}});
    audit::record(request, "login-failed", audit::Outcome::Failed);
    return;
  }
  auto token = generateToken();
  if (!token) {
    replyError(reply, 500, "Internal Server Error");
    audit::recordReply(request, "login", reply);
    return;
  }
  loginThrottle.recordSuccess(client);
  // Each login adds a token, so this is where the table would grow.
  authTokens.purgeExpired();
  authTokens.store(*token);
  reply.headers().add("Set-Cookie", sessionCookie(*token));
  reply.writeHeader(200);
  replyJSON(reply, json::Object{{"status", "ok"}});
  audit::record(request, "login", audit::Outcome::Ok, {{"session", audit::sessionTag(*token)}});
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

#include <cstddef>
#include <optional>
#include <string>
#include <thread>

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

// Over TLS the browser must never send the cookie in clear.
std::string sessionCookie(const std::string& token, bool secure) {
  return "auth_token=" + token + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : "");
}

}  // namespace

void loginAPIHandler(Reply& reply, const Request& request) {
  // The body first (it is whole before the handler runs, so this costs no
  // wait): the attempt is then checked and counted in one step below, and
  // attempts sent together cannot all pass the check before any is counted.
  // A login body is a few dozen bytes; reading an endless one into memory
  // would let any client exhaust it without knowing the password.
  auto login = readRecord(request, reply, kMaxRecordBody, decodeLoginRequest, "Bad Request");
  if (!login) {
    audit::recordReply(request, "login", reply);
    return;
  }
  // A guesser gets a few tries per window, whatever it sends.
  const std::string client = clientAddress(request);
  if (const long long wait = loginThrottle.begin(client, LoginThrottle::Clock::now()); wait > 0) {
    const std::string seconds = std::to_string(wait);
    reply.headers().set("Retry-After", seconds);
    replyJSONError(reply, 429, "Too many failed logins; try again in " + seconds + " s");
    audit::record(request, "login", audit::Outcome::Refused, {{"reason", "throttled"}});
    return;
  }
  if (!passwordMatches(login->Password)) {
    const auto holdBack = loginThrottle.finish(client, false, LoginThrottle::Clock::now());
    // One line per failure, naming the address, so that tools watching the
    // log can act on it; never what was tried.
    logLine("Failed login from " + client);
    std::this_thread::sleep_for(holdBack);
    replyJSONError(reply, 401, "Invalid password");
    audit::record(request, "login-failed", audit::Outcome::Failed);
    return;
  }
  loginThrottle.finish(client, true, LoginThrottle::Clock::now());
  auto token = generateToken();
  if (!token) {
    replyError(reply, 500, "Internal Server Error");
    audit::recordReply(request, "login", reply);
    return;
  }
  // Each login adds a token, so this is where the table would grow.
  authTokens.purgeExpired();
  authTokens.store(*token);
  reply.headers().add("Set-Cookie", sessionCookie(*token, request.secure));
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

// Password protection as a client sees it: the gate on every protected
// route, the login endpoint, the session cookie and the login page.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "harness/harness.hpp"

using harness::get;
using harness::post;
using harness::Project;
using harness::request;
using harness::Response;
using harness::Server;

namespace {

// Replies are compared with these exact bytes, so a body equal to kIndex shows that the front end
// itself was served, not the login page or a redirect's own body.
constexpr const char* kIndex = "<!doctype html><title>panel</title>front end\n";
constexpr const char* kCsv = "t,v\n0,1\n";

void writeTrees(const Project& project) {
  project.write("webui/static/index.html", kIndex);
  project.write("data/session1/trace.csv", kCsv);
}

// Returns a whole header line with its line end, so results can be joined to other header lines;
// without the CRLF the next header would run into the cookie value.
std::string cookieHeader(const std::string& value) { return "Cookie: auth_token=" + value + "\r\n"; }

// The token of a successful login, checking the whole reply on the way.
std::string loginToken(std::string_view body) {
  // EXPECT is used throughout because gtest's ASSERT macros return without a value and do not
  // compile in a function that returns a string. A failed login therefore runs to the end and
  // yields "", which callers must check before using the token.
  const Response r = post("/api/login", body);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.count("Set-Cookie"), 1);
  // regex_match needs the whole header to fit, so an extra, missing or reordered attribute fails
  // as surely as a malformed token. The token is 64 lowercase hex digits; being static, the
  // pattern is compiled once.
  static const std::regex cookie("auth_token=([0-9a-f]{64}); Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
  std::smatch m;
  // The match results point into the searched string, so it has to be a named variable that
  // outlives m.
  const std::string setCookie = r.header("Set-Cookie");
  EXPECT_TRUE(std::regex_match(setCookie, m, cookie)) << setCookie;
  return m.empty() ? std::string() : m[1].str();
}

std::string sourceLoginPage() {
  // Binary mode keeps the bytes as they are on disk, which the comparisons of body and
  // Content-Length rely on. If the file cannot be opened the result is an empty string, so the
  // caller asserts that it is not.
  std::ifstream in(std::string(WEBUI_SOURCE_DIR) + "/webui/auth/login.html", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A protected route reached its handler: the gate neither refused nor
// redirected it to the login page.
void expectPassedGate(const Response& r, std::string_view target) {
  // No particular status is required, since a target such as /api/nosuch may answer with an error
  // of its own. Likewise a 302 counts as a refusal only when it leads to /login.
  EXPECT_NE(r.status, 401) << target << "\n" << r.raw;
  EXPECT_FALSE(r.status == 302 && r.header("Location") == "/login") << target << "\n" << r.raw;
}

// The form of the refusal follows from the path alone: 401 with plain text under /api/, a redirect
// to /login elsewhere. The target must be the path that was requested, as the reply does not tell.
void expectRefused(const Response& r, std::string_view target) {
  if (target.starts_with("/api/")) {
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, "Unauthorized\n") << target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << target;
  } else {
    EXPECT_EQ(r.status, 302) << target;
    EXPECT_EQ(r.header("Location"), "/login") << target;
  }
  EXPECT_FALSE(r.has("Set-Cookie")) << target;
}

// Includes a directory, a trailing slash and a route that does not exist, so the gate has to cover
// whole prefixes and answer before a missing route could give a 404.
const char* const kProtected[] = {"/",
                                  "/favicon.svg",
                                  "/data/session1/trace.csv",
                                  "/data/",
                                  "/api/devices",
                                  "/api/config",
                                  "/api/version",
                                  "/api/data",
                                  "/api/devices/",
                                  "/api/nosuch"};

TEST(AuthOff, EveryRouteIsOpenAndAnyEmptyLoginSucceeds) {
  Project project;
  writeTrees(project);
  Server server(project);

  const Response index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, kIndex);
  EXPECT_EQ(get("/data/session1/trace.csv").body, kCsv);
  for (const char* target : kProtected) {
    expectPassedGate(get(target), target);
    // This server never issued such a token; without a password a stray cookie must not close
    // anything.
    expectPassedGate(get(target, cookieHeader("0123")), target);
  }

  const Response page = get("/login");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location"), "/");

  // With no password set, only the empty password matches.
  EXPECT_FALSE(loginToken("{}").empty());
  EXPECT_FALSE(loginToken("{\"password\":\"\"}").empty());
  const Response wrong = post("/api/login", "{\"password\":\"x\"}");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_FALSE(wrong.has("Set-Cookie"));
}

// gtest builds a new fixture for each test, so every test has its own project and server, and
// tokens or failed logins do not carry over.
class AuthOn : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.write(".env", "AUTH_PASSWORD=secret\n");
    writeTrees(project_);
    server_.emplace(project_);
  }
  Project project_;
  // Optional so that the server can start in SetUp, after .env is written. Declared after
  // project_, it is destroyed first and never outlives the project it was started on.
  std::optional<Server> server_;
};

TEST_F(AuthOn, WithoutACookieEveryProtectedRouteIsRefused) {
  for (const char* target : kProtected) expectRefused(get(target), target);
  // The redirect of a page request is an ordinary browser redirect.
  const Response r = get("/");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("/login"), std::string::npos);
  // Methods do not matter to the gate.
  expectRefused(post("/api/devices", "[]"), "/api/devices");
  expectRefused(request("DELETE", "/data/session1/trace.csv"), "/data/session1/trace.csv");
  EXPECT_EQ(server_->err(), "") << "refusals are not logged";
}

TEST_F(AuthOn, ALoginCookieOpensEveryProtectedRoute) {
  const std::string token = loginToken("{\"password\":\"secret\"}");
  ASSERT_FALSE(token.empty());
  const std::string cookie = cookieHeader(token);
  for (const char* target : kProtected) expectPassedGate(get(target, cookie), target);
  EXPECT_EQ(get("/", cookie).body, kIndex);
  EXPECT_EQ(get("/data/session1/trace.csv", cookie).body, kCsv);
  // Among other cookies, and in a second Cookie header line.
  EXPECT_EQ(get("/", "Cookie: theme=dark; auth_token=" + token + "; lang=ja\r\n").status, 200);
  EXPECT_EQ(get("/", "Cookie: theme=dark\r\n" + cookie).status, 200);
  EXPECT_EQ(server_->err(), "") << "neither the password nor a token is logged";
}

TEST_F(AuthOn, CookiesThatAreNotAValidTokenAreRefused) {
  const std::string token = loginToken("{\"password\":\"secret\"}");
  ASSERT_FALSE(token.empty());
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each entry breaks one thing: an empty value, the right length but never issued, 63 digits
  // instead of 64, letter case in the value, letter case in the name, another name. The last two
  // put a valid token behind a bad one.
  const std::string cookies[] = {
      "Cookie: auth_token=\r\n",
      "Cookie: auth_token=" + std::string(64, '0') + "\r\n",
      "Cookie: auth_token=" + token.substr(1) + "\r\n",
      "Cookie: auth_token=" + upper + "\r\n",
      "Cookie: AUTH_TOKEN=" + token + "\r\n",
      "Cookie: other=" + token + "\r\n",
      // Only the first cookie of that name counts.
      "Cookie: auth_token=; auth_token=" + token + "\r\n",
      "Cookie: auth_token=nope\r\n" + cookieHeader(token),
  };
  for (const std::string& cookie : cookies) {
    // expectRefused prints only the target, so the trace adds which cookie was being tried.
    SCOPED_TRACE(cookie);
    expectRefused(get("/api/devices", cookie), "/api/devices");
    expectRefused(get("/", cookie), "/");
  }
  // Refusing bad cookies leaves the real token valid.
  EXPECT_EQ(get("/", cookieHeader(token)).status, 200);
}

TEST_F(AuthOn, EachLoginIssuesANewTokenAndEarlierOnesStayValid) {
  const std::string first = loginToken("{\"password\":\"secret\"}");
  // Field names match without regard to letter case; other members are ignored.
  const std::string second = loginToken("{\"Password\":\"secret\",\"user\":\"x\"}");
  // Whatever follows the first JSON value is ignored.
  const std::string third = loginToken("{\"password\":\"secret\"} trailing");
  ASSERT_EQ(first.size(), 64u);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  // Runs after all three logins, so the first token passing here shows that later logins did not
  // revoke it.
  for (const std::string& token : {first, second, third}) {
    expectPassedGate(get("/api/devices", cookieHeader(token)), "/api/devices");
  }
}

TEST_F(AuthOn, WrongPasswordsGetInvalidPassword) {
  // The near misses show that the password is compared exactly, without trimming or case folding.
  // The later bodies decode but carry no password, which counts as a wrong one (401), not a bad
  // request. Keep the list at ten: bodies_test.cpp expects 429 once a client has failed ten times.
  const char* const bodies[] = {
      "{\"password\":\"wrong\"}",
      "{\"password\":\"Secret\"}",
      "{\"password\":\"secret \"}",
      "{\"password\":\" secret\"}",
      "{\"password\":\"secre\"}",
      "{\"password\":\"\"}",
      "{}",
      "null",
      "{\"password\":null}",
      "{\"pass\":\"secret\"}",
  };
  for (const char* body : bodies) {
    const Response r = post("/api/login", body);
    EXPECT_EQ(r.status, 401) << body;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << body;
    EXPECT_EQ(r.body, "{\"error\":\"Invalid password\"}\n") << body;
    EXPECT_FALSE(r.has("Set-Cookie")) << body;
  }
}

TEST_F(AuthOn, LoginRefusesOtherMethodsAndUndecodableBodies) {
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "post"}) {
    // A HEAD reply carries no body, so it goes through its own helper and skips the body check
    // below. The comparison uses string_view because comparing two char pointers would compare
    // addresses.
    const Response r =
        method == std::string_view("HEAD") ? harness::head("/api/login") : request(method, "/api/login");
    EXPECT_EQ(r.status, 405) << method;
    if (method != std::string_view("HEAD")) {
      EXPECT_EQ(r.body, "Method Not Allowed\n") << method;
    }
  }
  // Unlike null or {} in the test above, these are not JSON at all, are cut short, or have the
  // wrong type for the object or its password, so they get 400.
  const char* const bodies[] = {
      "",   " \n",        "not json", "{\"password\":", "{\"password\":5}", "{\"password\":[\"secret\"]}",
      "[]", "\"secret\"", "42",
  };
  for (const char* body : bodies) {
    const Response r = post("/api/login", body);
    EXPECT_EQ(r.status, 400) << '"' << body << '"';
    EXPECT_EQ(r.body, "Bad Request\n") << '"' << body << '"';
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.has("Set-Cookie"));
  }
}

// A login body is never read into memory whole: past a megabyte only what
// was read counts, so a complete first value still logs in.
TEST_F(AuthOn, OversizedLoginBodiesAreCutOff) {
  // 3 << 20 is 3,145,728 bytes, well past the megabyte. Here the object is complete in the first
  // few bytes, and the x lies beyond the cut.
  const std::string filler(3 << 20, ' ');
  EXPECT_EQ(loginToken("{\"password\":\"secret\"}" + filler + "x").size(), 64u);
  // The string is still open at the cut, so there is no complete first value and the reply is 413
  // instead of a login result.
  const Response r = post("/api/login", "{\"password\":\"" + std::string(3 << 20, 'a') + "\"}");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Request Entity Too Large\n");
  EXPECT_FALSE(r.has("Set-Cookie"));
  // The server is unharmed.
  EXPECT_EQ(post("/api/login", "{\"password\":\"x\"}").status, 401);
}

TEST_F(AuthOn, LoginPageUnlessTheCookieIsValid) {
  const std::string page = sourceLoginPage();
  ASSERT_FALSE(page.empty());
  // No cookie, an empty token, and a well-formed token that was never issued must all lead to the
  // page.
  const std::string noCookies[] = {"", "Cookie: auth_token=\r\n", cookieHeader(std::string(64, 'a'))};
  for (const std::string& cookie : noCookies) {
    for (const char* method : {"GET", "POST"}) {
      const Response r = request(method, "/login", "", cookie);
      EXPECT_EQ(r.status, 200) << method << " " << cookie;
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      // EXPECT_TRUE on the comparison keeps two copies of the whole page out of a failure message.
      EXPECT_TRUE(r.body == page) << "the page differs from webui/auth/login.html";
    }
  }
  const Response head = harness::head("/login");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(page.size()));

  const std::string token = loginToken("{\"password\":\"secret\"}");
  const Response r = get("/login", cookieHeader(token));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/");
}

}  // namespace

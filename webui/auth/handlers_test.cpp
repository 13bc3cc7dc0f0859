// The gate and the login endpoints around a token's expiry, and under
// concurrent logins, with in-memory replies and a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.hpp"
#include "testing/fake_token_clock.hpp"
#include "auth/tokens.hpp"
#include "testing/reply_capture.hpp"

namespace {

// An aggregate with the captured reply as its base, so a braced list fills the base first and then
// the flag. loginPage and login give only the reply, which leaves reachedNext false.
struct Outcome : testcap::Captured {
  bool reachedNext = false;
};

// An empty cookie argument sends no Cookie header at all, which is a different case from an
// auth_token with an empty value.
Request makeRequest(const std::string& method, const std::string& target, const std::string& cookie) {
  if (cookie.empty()) return testcap::makeRequest(method, target);
  return testcap::makeRequest(method, target, {{"Cookie", "auth_token=" + cookie}});
}

Outcome throughGate(const std::string& target, const std::string& cookie) {
  bool reachedNext = false;
  const Handler gate = authMiddleware([&reachedNext](Reply& reply, const Request&) {
    reachedNext = true;
    reply.writeHeader(200);
  });
  // A braced list runs left to right: the gate has run when reachedNext is read.
  return {testcap::run(gate, makeRequest("GET", target, cookie)), reachedNext};
}

Outcome loginPage(const std::string& cookie) {
  return {testcap::run(loginPageHandler, makeRequest("GET", "/login", cookie))};
}

Outcome login(const std::string& body) {
  // The request only points at reader, so both stay locals here and outlive the handler's run.
  BodyReader reader = testcap::bodyFrom(body);
  Request request = makeRequest("POST", "/api/login", "");
  request.body = &reader;
  return {testcap::run(loginAPIHandler, request)};
}

class AuthHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The password and the token table are globals shared by the whole test binary, so both are
    // reset around each test.
    authPassword = "secret";
    authTokens.clear();
  }
  void TearDown() override {
    authTokens.clear();
    authPassword.clear();
  }
  // The token a successful login set in its cookie, now the one in the table.
  static std::string tokenOf(const Outcome& out) {
    EXPECT_EQ(out.status, 200);
    // Holds only right after the first login of a test, since SetUp starts from an empty table.
    EXPECT_EQ(authTokens.size(), 1u);
    const std::string cookie = out.get("Set-Cookie");
    const auto at = cookie.find("auth_token=");
    // Skips the 11 characters of "auth_token=" and takes the 64 of the token, leaving out the
    // cookie attributes behind it.
    const std::string token = at == std::string::npos ? "" : cookie.substr(at + 11, 64);
    EXPECT_TRUE(authTokens.expiryOf(token).has_value()) << token;
    return token;
  }
  FakeTokenClock clock;
};

TEST_F(AuthHandlers, AtTheExpiryInstantTheGateAdmitsWhileThePageAsksForALogin) {
  const std::string token = tokenOf(login("{\"password\":\"secret\"}"));
  EXPECT_EQ(loginPage(token).status, 302);

  // Lands exactly on the limit, where gate and login page disagree: the gate still counts the
  // token as good, the page no longer does.
  clock.advance(kTokenLifetime);
  EXPECT_TRUE(throughGate("/api/devices", token).reachedNext);
  const Outcome page = loginPage(token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(std::string(loginPageText())), std::string::npos);
}

TEST_F(AuthHandlers, AfterExpiryThePageKeepsTheTokenAndTheGateRemovesIt) {
  const std::string token = tokenOf(login("{\"password\":\"secret\"}"));
  clock.advance(kTokenLifetime + std::chrono::nanoseconds(1));

  // The page has to be asked before the gate: a refusal at the gate removes the token, and the
  // lookup after this line would then find nothing.
  EXPECT_EQ(loginPage(token).status, 200);
  EXPECT_TRUE(authTokens.expiryOf(token).has_value());

  const Outcome api = throughGate("/api/devices", token);
  EXPECT_FALSE(api.reachedNext);
  EXPECT_EQ(api.status, 401);
  EXPECT_FALSE(authTokens.expiryOf(token).has_value());

  // The token is already gone by now, so this is refused as unknown rather than expired. Outside
  // /api/ the refusal is a redirect instead of a 401.
  const Outcome pageRequest = throughGate("/", token);
  EXPECT_FALSE(pageRequest.reachedNext);
  EXPECT_EQ(pageRequest.status, 302);
  EXPECT_EQ(pageRequest.get("Location"), "/login");
}

// Logins, gate checks and expiries from many threads at once: every login
// must land in the table and stay usable (run under the thread sanitizer).
TEST_F(AuthHandlers, ConcurrentLoginsAndChecks) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // tokenOf is no use here, as it expects a single token in the table. The threads count
    // failures in an atomic, which is checked after the join.
    threads.emplace_back([&failures] {
      for (int i = 0; i < kRounds; ++i) {
        const Outcome out = login("{\"password\":\"secret\"}");
        const std::string cookie = out.get("Set-Cookie");
        const auto at = cookie.find("auth_token=");
        if (out.status != 200 || at == std::string::npos) {
          ++failures;
          continue;
        }
        const std::string token = cookie.substr(at + 11, 64);
        if (!throughGate("/api/x", token).reachedNext) ++failures;
        // Well-formed but never issued, so it must be refused even while other threads are storing
        // tokens.
        if (throughGate("/api/x", std::string(64, 'f')).reachedNext) ++failures;
        if (loginPage(token).status != 302) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 50 rounds makes 400 tokens. The clock stands still, so the purge in each login
  // has nothing to drop, and a lower count means a lost or repeated token.
  EXPECT_EQ(authTokens.size(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace

// The gate and the login endpoints around a token's expiry, and under
// concurrent logins, with in-memory replies and a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.hpp"
#include "auth/fake_token_clock.hpp"
#include "auth/tokens.hpp"

namespace {

struct Outcome {
  int status = 0;
  bool reachedNext = false;
  std::string bytes;
};

Request makeRequest(const std::string& method, const std::string& target, const std::string& cookie) {
  Request request;
  request.method = method;
  EXPECT_TRUE(request.setTarget(target));
  if (!cookie.empty()) request.headers.add("Cookie", "auth_token=" + cookie);
  return request;
}

Outcome throughGate(const std::string& target, const std::string& cookie) {
  Outcome out;
  const Handler gate = authMiddleware([&out](Reply& reply, const Request&) {
    out.reachedNext = true;
    reply.writeHeader(200);
  });
  Reply reply(&out.bytes);
  gate(reply, makeRequest("GET", target, cookie));
  reply.finish();
  out.status = reply.status();
  return out;
}

Outcome loginPage(const std::string& cookie) {
  Outcome out;
  Reply reply(&out.bytes);
  loginPageHandler(reply, makeRequest("GET", "/login", cookie));
  reply.finish();
  out.status = reply.status();
  return out;
}

Outcome login(const std::string& body) {
  Outcome out;
  std::size_t pos = 0;
  BodyReader reader = [&body, &pos](char* buf, std::size_t n) -> Result<std::size_t> {
    const std::size_t k = std::min(n, body.size() - pos);
    std::memcpy(buf, body.data() + pos, k);
    pos += k;
    return k;
  };
  Request request = makeRequest("POST", "/api/login", "");
  request.body = &reader;
  Reply reply(&out.bytes);
  loginAPIHandler(reply, request);
  reply.finish();
  out.status = reply.status();
  return out;
}

class AuthHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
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
    EXPECT_EQ(authTokens.size(), 1u);
    const auto at = out.bytes.find("auth_token=");
    const std::string token = at == std::string::npos ? "" : out.bytes.substr(at + 11, 64);
    EXPECT_TRUE(authTokens.expiryOf(token).has_value()) << token;
    return token;
  }
  FakeTokenClock clock;
};

TEST_F(AuthHandlers, AtTheExpiryInstantTheGateAdmitsWhileThePageAsksForALogin) {
  const std::string token = tokenOf(login("{\"password\":\"secret\"}"));
  EXPECT_EQ(loginPage(token).status, 302);

  clock.advance(kTokenLifetime);
  EXPECT_TRUE(throughGate("/api/devices", token).reachedNext);
  const Outcome page = loginPage(token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.bytes.find(std::string(loginPageText())), std::string::npos);
}

TEST_F(AuthHandlers, AfterExpiryThePageKeepsTheTokenAndTheGateRemovesIt) {
  const std::string token = tokenOf(login("{\"password\":\"secret\"}"));
  clock.advance(kTokenLifetime + std::chrono::nanoseconds(1));

  EXPECT_EQ(loginPage(token).status, 200);
  EXPECT_TRUE(authTokens.expiryOf(token).has_value());

  const Outcome api = throughGate("/api/devices", token);
  EXPECT_FALSE(api.reachedNext);
  EXPECT_EQ(api.status, 401);
  EXPECT_FALSE(authTokens.expiryOf(token).has_value());

  const Outcome pageRequest = throughGate("/", token);
  EXPECT_FALSE(pageRequest.reachedNext);
  EXPECT_EQ(pageRequest.status, 302);
  EXPECT_NE(pageRequest.bytes.find("\r\nLocation: /login\r\n"), std::string::npos) << pageRequest.bytes;
}

// Logins, gate checks and expiries from many threads at once: every login
// must land in the table and stay usable (run under the thread sanitizer).
TEST_F(AuthHandlers, ConcurrentLoginsAndChecks) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < kRounds; ++i) {
        const Outcome out = login("{\"password\":\"secret\"}");
        const auto at = out.bytes.find("auth_token=");
        if (out.status != 200 || at == std::string::npos) {
          ++failures;
          continue;
        }
        const std::string token = out.bytes.substr(at + 11, 64);
        if (!throughGate("/api/x", token).reachedNext) ++failures;
        if (throughGate("/api/x", std::string(64, 'f')).reachedNext) ++failures;
        if (loginPage(token).status != 302) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(authTokens.size(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace

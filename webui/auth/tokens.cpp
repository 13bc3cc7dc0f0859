#include "auth/tokens.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <optional>

#include "base/text.hpp"

TokenNow tokenNow = &TokenClock::now;

std::unordered_map<std::string, TokenClock::time_point> authTokens;
std::mutex tokensMutex;

namespace {

std::optional<TokenClock::time_point> lookupExpiry(std::string_view token) {
  const std::lock_guard lock(tokensMutex);
  // unordered_map<std::string> has no heterogeneous find without a custom
  // hash; the copy is one short string.
  const auto it = authTokens.find(std::string(token));
  if (it == authTokens.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Result<std::string> generateToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{errno, "getrandom: " + errnoText(errno)};
    }
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (const unsigned char b : bytes) appendHexByte(token, b);
  return token;
}

void storeToken(const std::string& token) {
  const std::lock_guard lock(tokensMutex);
  authTokens[token] = tokenNow() + kTokenLifetime;
}

bool gateAdmitsToken(std::string_view token) {
  const auto expiry = lookupExpiry(token);
  if (!expiry) return false;
  if (tokenNow() <= *expiry) return true;
  const std::lock_guard lock(tokensMutex);
  // Another request may have removed it meanwhile; erase then does nothing.
  authTokens.erase(std::string(token));
  return false;
}

bool pageAcceptsToken(std::string_view token) {
  const auto expiry = lookupExpiry(token);
  return expiry && tokenNow() < *expiry;
}

void purgeExpiredTokens() {
  const std::lock_guard lock(tokensMutex);
  const auto now = tokenNow();
  std::erase_if(authTokens, [now](const auto& entry) { return now > entry.second; });
}

void removeToken(std::string_view token) {
  const std::lock_guard lock(tokensMutex);
  if (auto it = authTokens.find(std::string(token)); it != authTokens.end()) authTokens.erase(it);
}

#pragma once
// The session token store, shared by the gate and the login endpoints.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"

using TokenClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kTokenLifetime{86400};

// 32 bytes from getrandom(2) as 64 lower-case hexadecimal digits.
Result<std::string> generateToken();

// A table from token to expiry instant, the lock that guards it and the
// monotonic clock the expiries are read on. The lock is held for one lookup,
// insertion or removal at a time, never across a reply write, the making of
// a token or another lock.
class TokenStore {
 public:
  using Now = TokenClock::time_point (*)();

  explicit TokenStore(Now clock = &TokenClock::now) : now_(clock) {}
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Tests step across an expiry instant without waiting a day.
  void setClock(Now clock) { now_.store(clock); }
  TokenClock::time_point now() const { return now_.load()(); }

  // Stores token with the expiry one lifetime after now (read under the lock).
  void store(const std::string& token);
  // The gate's rule: admitted while now is not after the expiry; an expired
  // entry is removed (in a second hold of the lock).
  bool gateAdmits(std::string_view token);
  // The login page's rule: valid while now is before the expiry; never removes.
  bool pageAccepts(std::string_view token) const;
  // Drops every expired entry. Nothing a client sees depends on it: an
  // expired token is refused whether or not it is still in the table.
  void purgeExpired();
  // Forgets one token (logout); an unknown token changes nothing.
  void remove(std::string_view token);

  std::optional<TokenClock::time_point> expiryOf(std::string_view token) const;
  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TokenClock::time_point> tokens_;
  std::atomic<Now> now_;
};

// The process's tokens: issued at login, lost at every restart.
extern TokenStore authTokens;

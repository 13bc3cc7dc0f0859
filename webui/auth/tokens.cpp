/*
 * Makes random session tokens and keeps each with its expiry in a table under one mutex.
 * Login-side code stores a token, and the gate and the page look it up through expiryOf, which
 * returns a copy so that the comparison runs without the lock. The two differ at the exact expiry
 * instant, and of them only the gate erases.
 */
#include "auth/tokens.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/text.hpp"

TokenStore authTokens;

Result<std::string> generateToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      // A signal may interrupt the call before any byte arrives; got is unchanged, so the same
      // request is repeated.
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

std::optional<TokenClock::time_point> TokenStore::expiryOf(std::string_view token) const {
  const std::lock_guard lock(mutex_);
  // unordered_map<std::string> has no heterogeneous find without a custom
  // hash; the copy is one short string.
  const auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void TokenStore::store(const std::string& token) {
  const std::lock_guard lock(mutex_);
  // Storing a token that is already present renews its expiry.
  tokens_[token] = now() + kTokenLifetime;
}

bool TokenStore::gateAdmits(std::string_view token) {
  // expiryOf has released the mutex by the time it returns; it is not recursive, so it must not be
  // held across this call.
  const auto expiry = expiryOf(token);
  if (!expiry) return false;
  if (now() <= *expiry) return true;
  const std::lock_guard lock(mutex_);
  // Another request may have removed it meanwhile; erase then does nothing.
  tokens_.erase(std::string(token));
  return false;
}

bool TokenStore::pageAccepts(std::string_view token) const {
  const auto expiry = expiryOf(token);
  return expiry && now() < *expiry;
}

void TokenStore::purgeExpired() {
  const std::lock_guard lock(mutex_);
  const auto current = now();
  // Strictly greater, to match the gate: an entry exactly at its expiry is still admitted and must
  // stay.
  std::erase_if(tokens_, [current](const auto& entry) { return current > entry.second; });
}

void TokenStore::remove(std::string_view token) {
  const std::lock_guard lock(mutex_);
  tokens_.erase(std::string(token));
}

std::size_t TokenStore::size() const {
  const std::lock_guard lock(mutex_);
  return tokens_.size();
}

void TokenStore::clear() {
  const std::lock_guard lock(mutex_);
  tokens_.clear();
}

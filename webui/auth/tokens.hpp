#pragma once
// The session token table, shared by the gate and the login endpoints.
// tokensMutex is held for one lookup, insertion or removal at a time and
// never across a reply write, the making of a token or another lock.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"

using TokenClock = std::chrono::steady_clock;
// The monotonic clock the table reads; tests replace it to step across an
// expiry instant without waiting a day.
using TokenNow = TokenClock::time_point (*)();
extern TokenNow tokenNow;

inline constexpr std::chrono::seconds kTokenLifetime{86400};

extern std::unordered_map<std::string, TokenClock::time_point> authTokens;
extern std::mutex tokensMutex;

// 32 bytes from getrandom(2) as 64 lower-case hexadecimal digits.
Result<std::string> generateToken();

// Stores token with the expiry one lifetime after now (read under the lock).
void storeToken(const std::string& token);

// The gate's rule: admitted while now is not after the expiry; an expired
// entry is removed (in a second hold of the lock).
bool gateAdmitsToken(std::string_view token);

// The login page's rule: valid while now is before the expiry; never removes.
bool pageAcceptsToken(std::string_view token);

// Drops every expired entry. Nothing a client sees depends on it: an expired
// token is refused whether or not it is still in the table.
void purgeExpiredTokens();

// Forgets one token (logout); an unknown token changes nothing.
void removeToken(std::string_view token);

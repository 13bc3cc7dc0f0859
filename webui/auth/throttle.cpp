#include "auth/throttle.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <iterator>

#include "base/text.hpp"

LoginThrottle loginThrottle;

void LoginThrottle::forgetOld(std::deque<Clock::time_point>& failures, Clock::time_point now) const {
  while (!failures.empty() && now - failures.front() >= window_) failures.pop_front();
}

long long LoginThrottle::retryAfter(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(client);
  if (it == failures_.end()) return 0;
  forgetOld(it->second, now);
  if (it->second.size() < limit_) return 0;
  // Free again once enough of the failures have left the window.
  const Clock::time_point freeAt = it->second[it->second.size() - limit_] + window_;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(freeAt - now).count();
  return wait < 1 ? 1 : wait;
}

void LoginThrottle::recordFailure(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (failures_.size() >= maxClients_ && failures_.find(client) == failures_.end()) {
    // Many addresses at once (one guesser with a whole IPv6 network, say):
    // addresses whose failures are all old go first, then any.
    for (auto it = failures_.begin(); it != failures_.end();) {
      forgetOld(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
    if (failures_.size() >= maxClients_) failures_.erase(failures_.begin());
  }
  auto& failures = failures_[client];
  forgetOld(failures, now);
  failures.push_back(now);
  // Only the newest failures decide anything.
  while (failures.size() > limit_) failures.pop_front();
}

void LoginThrottle::recordSuccess(const std::string& client) {
  std::lock_guard lock(mutex_);
  failures_.erase(client);
}

std::size_t LoginThrottle::clients() {
  std::lock_guard lock(mutex_);
  return failures_.size();
}

namespace {

bool isLoopback(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::string clientAddress(const Request& request) {
  if (!isLoopback(request.peerAddress)) return request.peerAddress;
  std::string_view last;
  for (const auto& [name, value] : request.headers.all()) {
    if (name.size() != 15 || strncasecmp(name.c_str(), "X-Forwarded-For", 15) != 0) continue;
    std::string_view v = value;
    const auto comma = v.rfind(',');
    if (comma != std::string_view::npos) v.remove_prefix(comma + 1);
    last = trimSpaceTab(v);
  }
  if (last.empty()) return request.peerAddress;
  // An address is short; the cut keeps a forged entry from swelling the
  // table and the log.
  return std::string(last.substr(0, 64));
}

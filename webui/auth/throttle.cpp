#include "auth/throttle.hpp"

#include <iterator>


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


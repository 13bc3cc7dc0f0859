/*
 * Limits failed logins per client and slows failures down over all clients. begin admits an
 * attempt by raising the client's inFlight, and finish lowers it again and records a failure or
 * wipes the client's list. Both turn the address into the same key first, then work under the one
 * mutex on the client table; finish also feeds the list shared by all clients. Times come from the
 * caller, so nothing here reads a clock.
 */
#include "auth/throttle.hpp"

#include <arpa/inet.h>

#include <iterator>

LoginThrottle loginThrottle;

std::string throttleKey(std::string_view client) {
  const std::string text(client);
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return text;
  // Clears the low 64 bits, so hosts of one network print alike: 2001:db8:1:2:aaaa::1 becomes
  // 2001:db8:1:2::/64.
  for (int i = 8; i < 16; ++i) a.s6_addr[i] = 0;
  char out[INET6_ADDRSTRLEN] = "";
  if (::inet_ntop(AF_INET6, &a, out, sizeof out) == nullptr) return text;
  return std::string(out) + "/64";
}

// Relies on times being appended in ascending order, so the front is the oldest. A failure exactly
// window_ old no longer counts.
void LoginThrottle::forgetOld(std::deque<Clock::time_point>& failures, Clock::time_point now) const {
  while (!failures.empty() && now - failures.front() >= window_) failures.pop_front();
}

// The caller must hold mutex_. The table is scanned only when it is full and the key is new.
LoginThrottle::Client& LoginThrottle::slot(const std::string& key, Clock::time_point now) {
  if (clients_.size() >= maxClients_ && clients_.find(key) == clients_.end()) {
    // Many addresses at once: clients with nothing recent and nothing under
    // way go first, then any (an attempt under way whose client is gone
    // ends without a trace).
    for (auto it = clients_.begin(); it != clients_.end();) {
      forgetOld(it->second.failures, now);
      const bool idle = it->second.failures.empty() && it->second.inFlight == 0;
      it = idle ? clients_.erase(it) : std::next(it);
    }
    if (clients_.size() >= maxClients_) clients_.erase(clients_.begin());
  }
  return clients_[key];
}

long long LoginThrottle::begin(std::string_view client, Clock::time_point now) {
  const std::string key = throttleKey(client);
  std::lock_guard lock(mutex_);
  Client& c = slot(key, now);
  forgetOld(c.failures, now);
  if (c.failures.size() + c.inFlight < limit_) {
    ++c.inFlight;
    return 0;
  }
  // Attempts under way decide within moments; failures when the oldest
  // that counts leaves the window.
  if (c.failures.size() < limit_) return 1;
  // With limit 10, window 600 s and failures at 0, 10, ... 90 s, a call at 91 s takes index 0:
  // free at 600 s, so wait 509.
  const Clock::time_point freeAt = c.failures[c.failures.size() - limit_] + window_;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(freeAt - now).count();
  return wait < 1 ? 1 : wait;
}

LoginThrottle::Clock::duration LoginThrottle::finish(std::string_view client, bool succeeded, Clock::time_point now) {
  const std::string key = throttleKey(client);
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(key);
  if (it != clients_.end() && it->second.inFlight > 0) --it->second.inFlight;
  if (succeeded) {
    if (it != clients_.end()) {
      it->second.failures.clear();
      // With other attempts in flight the entry stays, so their finish still finds the count to
      // lower.
      if (it->second.inFlight == 0) clients_.erase(it);
    }
    return Clock::duration::zero();
  }
  Client& c = it != clients_.end() ? it->second : slot(key, now);
  forgetOld(c.failures, now);
  c.failures.push_back(now);
  // Only the newest failures decide anything.
  while (c.failures.size() > limit_) c.failures.pop_front();
  forgetOld(allFailures_, now);
  allFailures_.push_back(now);
  if (allFailures_.size() <= ceiling_) return Clock::duration::zero();
  while (allFailures_.size() > ceiling_ + 1) allFailures_.pop_front();
  return ceilingDelay_;
}

std::size_t LoginThrottle::clients() {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

void LoginThrottle::clear() {
  std::lock_guard lock(mutex_);
  clients_.clear();
  allFailures_.clear();
}

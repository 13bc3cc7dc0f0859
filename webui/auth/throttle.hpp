#pragma once
// Failed logins per client address: after kLoginFailureLimit failures within
// kLoginFailureWindow every further attempt from that address is refused
// until the oldest of them has left the window. Refused attempts do not count,
// so a guesser gets kLoginFailureLimit tries per window, no more.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>


inline constexpr std::size_t kLoginFailureLimit = 10;
inline constexpr std::chrono::seconds kLoginFailureWindow{600};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LoginThrottle(std::size_t limit = kLoginFailureLimit, Clock::duration window = kLoginFailureWindow,
                         std::size_t maxClients = 65536)
      : limit_(limit), window_(window), maxClients_(maxClients) {}

  // Whole seconds (at least 1) until client may try again; 0 when it may now.
  long long retryAfter(const std::string& client, Clock::time_point now);
  void recordFailure(const std::string& client, Clock::time_point now);
  // A right password forgets the client's failures.
  void recordSuccess(const std::string& client);
  std::size_t clients();

 private:
  void forgetOld(std::deque<Clock::time_point>& failures, Clock::time_point now) const;
  std::size_t limit_;
  Clock::duration window_;
  std::size_t maxClients_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

// The one throttle of the login endpoint.
extern LoginThrottle loginThrottle;


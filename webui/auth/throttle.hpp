#pragma once
// Failed logins per client: after kLoginFailureLimit failures within
// kLoginFailureWindow every further attempt from that client is refused
// until the oldest of them has left the window. Attempts still being
// checked count as failures until they end, so a guesser that sends many at
// once gets no more tries than one that waits for each answer; refused
// attempts do not count. IPv6 clients are counted by their /64 network,
// which one host usually holds whole.
//
// Over all clients, past kLoginFailureCeiling failures within the window
// each further failure is answered only after kLoginCeilingDelay: many
// addresses guessing together are slowed down, while a right password is
// never delayed and a client with no failures of its own is never refused.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

inline constexpr std::size_t kLoginFailureLimit = 10;
inline constexpr std::chrono::seconds kLoginFailureWindow{600};
inline constexpr std::size_t kLoginFailureCeiling = 100;
inline constexpr std::chrono::seconds kLoginCeilingDelay{2};

// What the throttle counts a client address as: an IPv6 address as its /64
// ("2001:db8:1:2::/64"), anything else as it is.
std::string throttleKey(std::string_view client);

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LoginThrottle(std::size_t limit = kLoginFailureLimit, Clock::duration window = kLoginFailureWindow,
                         std::size_t maxClients = 65536, std::size_t ceiling = kLoginFailureCeiling,
                         Clock::duration ceilingDelay = kLoginCeilingDelay)
      : limit_(limit), window_(window), maxClients_(maxClients), ceiling_(ceiling), ceilingDelay_(ceilingDelay) {}

  // Checks the client and counts the attempt in one step. Whole seconds (at
  // least 1) until it may try again when refused; 0 when admitted, and then
  // finish must follow.
  long long begin(std::string_view client, Clock::time_point now);
  // Ends an admitted attempt. A right password forgets the client's
  // failures. Returns how long to hold back the answer to a failure.
  Clock::duration finish(std::string_view client, bool succeeded, Clock::time_point now);
  std::size_t clients();
  // Forgets everything (for a harness that runs many sessions in one process).
  void clear();

 private:
  struct Client {
    std::deque<Clock::time_point> failures;
    std::size_t inFlight = 0;
  };
  void forgetOld(std::deque<Clock::time_point>& failures, Clock::time_point now) const;
  Client& slot(const std::string& key, Clock::time_point now);
  std::size_t limit_;
  Clock::duration window_;
  std::size_t maxClients_;
  std::size_t ceiling_;
  Clock::duration ceilingDelay_;
  std::mutex mutex_;
  std::unordered_map<std::string, Client> clients_;
  std::deque<Clock::time_point> allFailures_;  // the newest ceiling_ + 1 at most
};

// The one throttle of the login endpoint.
extern LoginThrottle loginThrottle;

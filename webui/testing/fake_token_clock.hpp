#pragma once
// For tests: a clock that stands still until the test moves it. While one
// lives, the store reads it; when it goes, the store gets the real clock
// back. One at a time: the time it shows is shared.
#include <atomic>

#include "auth/tokens.hpp"

class FakeTokenClock {
 public:
  explicit FakeTokenClock(TokenStore& store = authTokens) : store_(store) {
    now_.store(TokenClock::time_point{} + std::chrono::hours(1000));
    store_.setClock(&read);
  }
  ~FakeTokenClock() { store_.setClock(&TokenClock::now); }
  FakeTokenClock(const FakeTokenClock&) = delete;
  FakeTokenClock& operator=(const FakeTokenClock&) = delete;

  TokenClock::time_point now() const { return now_.load(); }
  void set(TokenClock::time_point t) { now_.store(t); }
  void advance(TokenClock::duration d) { now_.store(now_.load() + d); }

 private:
  static TokenClock::time_point read() { return now_.load(); }
  static inline std::atomic<TokenClock::time_point> now_{};
  TokenStore& store_;
};

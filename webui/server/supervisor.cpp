#include "server/supervisor.hpp"

#include <chrono>

void Watch::unwatched() {
  if (leftUnwatched.exchange(true)) return;
  std::lock_guard lock(mu);
  cv.notify_one();
}

void Watch::stop(Error e) {
  std::lock_guard lock(mu);
  if (!stopping) stopError = std::move(e);
  stopping = true;
  cv.notify_one();
}

Error supervise(Watch& w, const std::function<bool()>& watched, const std::function<bool()>& addWatcher) {
  constexpr auto look = std::chrono::milliseconds(10);
  std::unique_lock lock(w.mu);
  for (;;) {
    w.cv.wait(lock, [&] { return w.leftUnwatched.load() || w.stopping; });
    if (w.stopping) return w.stopError;
    // Cleared before looking, so a thread that finds the set unwatched
    // again later wakes this one again.
    w.leftUnwatched = false;
    bool added = false;
    while (!watched() && !w.stopping) {
      // Soon again after adding one: clients that each hold a thread can
      // come faster than one look in a few milliseconds.
      w.cv.wait_for(lock, added ? std::chrono::milliseconds(1) : look);
      added = !watched() && addWatcher();
    }
  }
}

#pragma once
// The process's first thread while the worker pool runs. A burst of short
// requests is served best by the threads there are, in turn; but when every
// thread turns out to be held (event streams, uploads, slow clients), the
// set of ready connections would go unwatched. The supervisor sleeps until
// the set is left unwatched, then looks every few milliseconds whether the
// serving threads are held, and adds a watcher when they are.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/result.hpp"

// What the pool's threads tell the supervisor.
struct Watch {
  // The last thread watching the set left it to serve, and no other took
  // its place.
  void unwatched();
  // Ends supervise() with e; the first error given wins.
  void stop(Error e);

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> leftUnwatched{false};
  bool stopping = false;
  Error stopError;
};

// Runs until w.stop(). watched tells whether a thread waits on the set;
// addWatcher starts or calls back one if the serving ones look held, and
// says whether it did.
Error supervise(Watch& w, const std::function<bool()>& watched, const std::function<bool()>& addWatcher);

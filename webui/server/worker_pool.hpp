#pragma once
// The threads that serve an epoll set, in the manner of leader and
// followers: they wait on the set in turn, and the thread that a report
// wakes handles it there and then, with no hand-over to another thread.
//
// At most two threads wait on the set; the others rest beside it. When the
// last waiting thread leaves it to serve, a resting one is called back, or
// a new one starts while there are no more than one per core. Beyond that,
// a burst of short requests is served best by the threads there are, in
// turn: each takes the next report as it comes, without sleeping, while
// more threads would each be woken for a request of their own and only
// take turns on the cores. The supervisor adds a thread when the serving
// ones turn out to be held; a request that knows it holds its thread says
// so through its Worker (held), and counts as held at once.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "server/supervisor.hpp"

class WorkerPool;

// The thread of the pool that handles a report, as its handler sees it.
class Worker {
 public:
  // A request is about to be served here: another thread must watch the
  // set meanwhile.
  void serving();
  // The next request served in the same turn is short work again.
  void nextRequest();
  // The request holds this thread for as long as it runs (it streams, or
  // sends more than the socket's buffers take): the pool need not wait to
  // find that out before it starts another.
  void held();

 private:
  friend class WorkerPool;
  Worker(WorkerPool& pool, std::atomic<std::int64_t>& busySince) : pool_(pool), busySince_(busySince) {}
  WorkerPool& pool_;
  std::atomic<std::int64_t>& busySince_;
};

// What a thread's turn at one report came to.
enum class Turn {
  Waited,  // nothing was served: the next wait is a long one
  Served,  // a request was served: more are likely soon
  Ended,   // the pool must stop (the handler called stop): this thread ends
};

struct PoolLimits {
  std::size_t maxWorkers = 1024;
  // A thread beyond the last watcher that waited this long for work ends.
  std::chrono::milliseconds workerIdle{10'000};
  std::size_t stackBytes = 256 * 1024;
};

// Its threads are detached and hold it for the life of the process: a pool
// that ran is never destroyed.
class WorkerPool {
 public:
  using ReadyHandler = std::function<Turn(std::uint64_t tag, Worker& worker)>;

  // errorPrefix begins the text of the pool's own failures.
  WorkerPool(PoolLimits limits, ReadyHandler onReady, std::string errorPrefix);

  // Serves the reports of epollFd, whose descriptors are armed one report at
  // a time (EPOLLONESHOT): starts the first thread, then supervises on the
  // calling thread until stop. Returns stop's error, or why no thread could
  // start.
  Error run(int epollFd);
  void stop(Error e);

  // Threads of the pool at this moment.
  std::size_t threadCount() const { return threads_.load(); }

 private:
  friend class Worker;
  void follow();
  static void* workerMain(void* self);
  void beforeServing();
  void noticeHeld();
  bool startWorker();
  bool rest(bool served);
  bool wakeResting();
  std::size_t aboutToBeFree() const;

  const PoolLimits limits_;
  const ReadyHandler onReady_;
  const std::string errorPrefix_;
  int ep_ = -1;
  pthread_attr_t attr_;

  // Threads in epoll_wait, and threads of the pool.
  std::atomic<int> waiting_{0};
  std::atomic<std::size_t> threads_{0};
  // Started and not yet waiting: on a busy machine a new thread can take a
  // while to run, and it counts as the set's watcher meanwhile.
  std::atomic<int> starting_{0};
  // When each thread of the pool last left the set with work (0: waiting).
  std::unique_ptr<std::atomic<std::int64_t>[]> busySince_;
  std::mutex slotsMutex_;
  std::vector<std::size_t> freeSlots_;

  // Threads that rest beside the set, and the calls back to it they are yet
  // to take.
  std::mutex restMutex_;
  std::condition_variable restCv_;
  std::size_t resting_ = 0;
  std::size_t wakeups_ = 0;

  Watch watch_;
};

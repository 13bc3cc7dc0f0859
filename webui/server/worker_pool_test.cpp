// The pool over a real epoll set of eventfds: one report per descriptor,
// handlers that block until the test lets them go.
#include "server/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The pool's threads outlive every test (they are detached and keep
// waiting on the set), so a bench and its pool are never freed.
struct Bench {
  explicit Bench(std::size_t maxWorkers, bool held, std::size_t tags = 8)
      : pool(
            PoolLimits{.maxWorkers = maxWorkers, .workerIdle = 200ms},
            [this](std::uint64_t tag, Worker& worker) { return handle(tag, worker); }, "test: ") {
    ep = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < tags; ++i) {
      fds.push_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, fds.back(), &ev);
    }
    sayHeld = held;
    runner = std::thread([this] { stopped = pool.run(ep); });
  }

  // A request that holds its thread until released.
  Turn handle(std::uint64_t tag, Worker& worker) {
    std::uint64_t count;
    [[maybe_unused]] auto n = read(fds[tag], &count, sizeof count);
    worker.serving();
    if (sayHeld) worker.held();
    std::unique_lock lock(mu);
    served.insert(tag);
    peak = std::max(peak, ++busy);
    cv.notify_all();
    cv.wait(lock, [&] { return released.contains(tag); });
    --busy;
    return Turn::Served;
  }

  void signal(std::uint64_t tag) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(fds[tag], &one, sizeof one);
  }
  bool servedWithin(std::uint64_t tag, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, wait, [&] { return served.contains(tag); });
  }
  void release(std::uint64_t tag) {
    std::lock_guard lock(mu);
    released.insert(tag);
    cv.notify_all();
  }

  int ep = -1;
  std::vector<int> fds;
  bool sayHeld = false;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::uint64_t> served, released;
  std::size_t busy = 0, peak = 0;
  Error stopped;
  WorkerPool pool;
  std::thread runner;
};

// Every thread of the pool held: the next report waits for one to be free,
// and the pool never grows past its bound, whether the requests say they
// are held or the supervisor has to find out.
TEST(WorkerPool, HeldWorkersAreReplacedUpToTheBoundAndNoFurther) {
  for (const bool sayHeld : {true, false}) {
    SCOPED_TRACE(sayHeld ? "held said" : "held found");
    auto* b = new Bench(4, sayHeld);
    for (std::uint64_t tag = 0; tag < 4; ++tag) {
      b->signal(tag);
      EXPECT_TRUE(b->servedWithin(tag, 5s)) << "request " << tag << " waited behind held ones";
    }
    b->signal(4);
    EXPECT_FALSE(b->servedWithin(4, 300ms));
    EXPECT_LE(b->pool.threadCount(), 4u);
    b->release(1);
    EXPECT_TRUE(b->servedWithin(4, 5s));
    for (std::uint64_t tag = 0; tag < 8; ++tag) b->release(tag);
    std::lock_guard lock(b->mu);
    EXPECT_EQ(b->peak, 4u);
    b->pool.stop(Error{});
    b->runner.detach();
  }
}

// Below the number of cores a pool starts threads without the supervisor;
// that path must keep to the bound too.
TEST(WorkerPool, ABoundBelowTheCoresHolds) {
  auto* b = new Bench(1, false);
  b->signal(0);
  ASSERT_TRUE(b->servedWithin(0, 5s));
  b->signal(1);
  EXPECT_FALSE(b->servedWithin(1, 300ms));
  EXPECT_EQ(b->pool.threadCount(), 1u);
  b->release(0);
  EXPECT_TRUE(b->servedWithin(1, 5s));
  b->release(1);
  b->pool.stop(Error{});
  b->runner.detach();
}

// Threads started for a burst end once idle, down to the one that watches.
TEST(WorkerPool, IdleThreadsEndButOneStays) {
  auto* b = new Bench(6, true);
  for (std::uint64_t tag = 0; tag < 5; ++tag) b->signal(tag);
  for (std::uint64_t tag = 0; tag < 5; ++tag) ASSERT_TRUE(b->servedWithin(tag, 5s));
  EXPECT_GE(b->pool.threadCount(), 5u);
  for (std::uint64_t tag = 0; tag < 5; ++tag) b->release(tag);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (b->pool.threadCount() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b->pool.threadCount(), 1u);
  // The one left still serves.
  b->signal(5);
  EXPECT_TRUE(b->servedWithin(5, 5s));
  b->release(5);
  b->pool.stop(Error{});
  b->runner.detach();
}

TEST(WorkerPool, StopEndsRunWithItsError) {
  auto* b = new Bench(2, false);
  b->pool.stop(Error{EIO, "test: gone"});
  b->runner.join();
  EXPECT_EQ(b->stopped.message, "test: gone");
}

}  // namespace

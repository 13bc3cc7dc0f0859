#include "server/worker_pool.hpp"

#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A new thread is not started while this many serving ones are about to be
// free: with every core busy on short requests, another thread would only
// take turns with them.
const std::size_t spareWorkers = std::max(2u, std::thread::hardware_concurrency());

// Threads waiting on the set at once, at most. The set wakes its waiting
// threads in turn, so with more of them each would be woken for a request
// of its own, none would ever be idle long enough to end, and requests
// would be spread over more threads than there are cores.
constexpr int maxWaiting = 2;

// A thread that goes idle hands back the stack pages its last request
// touched; everything below the current frame is unused while it waits.
[[gnu::noinline]] void releaseUnusedStack() {
  thread_local void* low = nullptr;
  thread_local std::size_t size = 0;
  if (low == nullptr) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    const bool ok = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!ok || low == nullptr) return;
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The frame's own address, not a local's: with AddressSanitizer's
  // use-after-return checks locals live on a heap-allocated fake stack.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const auto stackLow = reinterpret_cast<std::uintptr_t>(low);
  if (here <= stackLow || here - stackLow >= size) return;
  // The margin keeps this frame and the system call stub's return address.
  const std::uintptr_t top = (here - 1024) & ~(page - 1);
  const std::uintptr_t bottom = (reinterpret_cast<std::uintptr_t>(low) + page - 1) & ~(page - 1);
  if (top > bottom) ::madvise(reinterpret_cast<void*>(bottom), top - bottom, MADV_DONTNEED);
}

std::int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

}  // namespace

void Worker::serving() { pool_.beforeServing(); }

void Worker::nextRequest() { busySince_.store(nowTicks(), std::memory_order_relaxed); }

void Worker::held() {
  // Busy since long ago, as the supervisor counts it: its next look starts
  // another thread, without waiting to find this one held.
  busySince_.store(1, std::memory_order_relaxed);
  pool_.noticeHeld();
}

WorkerPool::WorkerPool(PoolLimits limits, ReadyHandler onReady, std::string errorPrefix)
    : limits_(limits), onReady_(std::move(onReady)), errorPrefix_(std::move(errorPrefix)) {
  busySince_ = std::make_unique<std::atomic<std::int64_t>[]>(limits_.maxWorkers);
  for (std::size_t i = limits_.maxWorkers; i > 0; --i) freeSlots_.push_back(i - 1);
  pthread_attr_init(&attr_);
  pthread_attr_setstacksize(&attr_, limits_.stackBytes);
  pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED);
}

Error WorkerPool::run(int epollFd) {
  ep_ = epollFd;
  if (!startWorker()) {
    const int err = errno;
    return Error{err, errorPrefix_ + "thread: " + errnoText(err)};
  }
  const auto watched = [this] { return waiting_.load() != 0; };
  const auto addWatcher = [this] {
    return waiting_.load() == 0 && starting_.load() == 0 && aboutToBeFree() < spareWorkers &&
           (wakeResting() || startWorker());
  };
  return supervise(watch_, watched, addWatcher);
}

void WorkerPool::stop(Error e) { watch_.stop(std::move(e)); }

void WorkerPool::noticeHeld() {
  if (waiting_.load() != 0 || starting_.load() != 0) return;
  watch_.unwatched();
}

// Serving threads that took their request moments ago, and so are about to
// be free.
std::size_t WorkerPool::aboutToBeFree() const {
  // Long enough that a request slowed by a busy CPU does not count as held.
  constexpr auto heldAfter = std::chrono::milliseconds(100);
  const std::int64_t nowNs = nowTicks();
  const std::int64_t heldNs = std::chrono::duration_cast<Clock::duration>(heldAfter).count();
  std::size_t soon = 0;
  for (std::size_t i = 0; i < limits_.maxWorkers && soon < spareWorkers; ++i) {
    const std::int64_t since = busySince_[i].load(std::memory_order_relaxed);
    if (since != 0 && nowNs - since < heldNs) ++soon;
  }
  return soon;
}

// Someone must watch the set while this thread serves.
void WorkerPool::beforeServing() {
  if (waiting_.load() != 0 || starting_.load() != 0) return;
  if (wakeResting()) return;
  // Up to a thread per core and one to watch, they start at once; beyond
  // that only when the supervisor finds the serving ones held.
  if (threads_.load() <= spareWorkers && startWorker()) return;
  watch_.unwatched();
}

// Out of threads (the bound, or the system's): the set is watched again
// when a running one is done, and the supervisor tries again.
bool WorkerPool::startWorker() {
  // Counted before the check, so that two threads starting one each at once
  // cannot both pass the bound.
  if (threads_.fetch_add(1) >= limits_.maxWorkers) {
    threads_.fetch_sub(1);
    errno = EAGAIN;
    return false;
  }
  starting_.fetch_add(1);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr_, workerMain, this);
  if (err == 0) return true;
  starting_.fetch_sub(1);
  threads_.fetch_sub(1);
  errno = err;
  return false;
}

void* WorkerPool::workerMain(void* self) {
  static_cast<WorkerPool*>(self)->follow();
  return nullptr;
}

// Enough threads watch the set: this one rests until it is needed there
// again, and ends when that does not happen for a while. False when it is
// to end.
bool WorkerPool::rest(bool served) {
  std::unique_lock lock(restMutex_);
  ++resting_;
  const auto called = [&] { return wakeups_ > 0; };
  bool woken = restCv_.wait_for(lock, std::chrono::milliseconds(served ? 50 : 0), called);
  if (!woken) {
    lock.unlock();
    releaseUnusedStack();
    lock.lock();
    woken = restCv_.wait_for(lock, limits_.workerIdle, called);
  }
  --resting_;
  if (woken) --wakeups_;
  return woken;
}

// Calls a resting thread back to the set; it counts as starting until it
// waits there.
bool WorkerPool::wakeResting() {
  std::lock_guard lock(restMutex_);
  if (resting_ <= wakeups_) return false;
  ++wakeups_;
  starting_.fetch_add(1);
  restCv_.notify_one();
  return true;
}

void WorkerPool::follow() {
  std::size_t slot;
  {
    std::lock_guard lock(slotsMutex_);
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  std::atomic<std::int64_t>& busySince = busySince_[slot];
  Worker worker(*this, busySince);
  bool served = false;
  waiting_.fetch_add(1);
  starting_.fetch_sub(1);
  for (;;) {
    epoll_event ev{};
    // A thread that served waits briefly first: under steady load the next
    // request comes soon, and its stack pages go back only once it has been
    // idle for a while, as giving them back costs every core a flush of its
    // address translations.
    const int timeoutMs = served ? 50 : static_cast<int>(limits_.workerIdle.count());
    const int n = ::epoll_wait(ep_, &ev, 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      waiting_.fetch_sub(1);
      stop(Error{err, errorPrefix_ + "epoll_wait: " + errnoText(err)});
      break;
    }
    if (n == 0) {
      if (served) {
        releaseUnusedStack();
        served = false;
        continue;
      }
      // Idle: end, unless this is the last thread watching the set.
      int w = waiting_.load();
      while (w > 1 && !waiting_.compare_exchange_weak(w, w - 1)) {
      }
      if (w > 1) break;
      continue;
    }
    waiting_.fetch_sub(1);
    busySince.store(nowTicks(), std::memory_order_relaxed);
    const Turn turn = onReady_(ev.data.u64, worker);
    busySince.store(0, std::memory_order_relaxed);
    if (turn == Turn::Ended) break;
    if (turn == Turn::Served) served = true;
    if (waiting_.load() >= maxWaiting) {
      if (!rest(served)) break;
      served = false;
      waiting_.fetch_add(1);
      starting_.fetch_sub(1);
      continue;
    }
    waiting_.fetch_add(1);
  }
  {
    std::lock_guard lock(slotsMutex_);
    freeSlots_.push_back(slot);
  }
  threads_.fetch_sub(1);
}

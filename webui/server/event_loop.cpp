#include "server/event_loop.hpp"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "server/connection.hpp"
#include "server/listener.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Workers' stacks bound their memory. The deepest path is the JSON reader's
// recursive descent, bounded at depth 512 (about 80 KiB here); sanitizer
// builds make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t workerStackBytes = 2 * 1024 * 1024;
#else
constexpr std::size_t workerStackBytes = 256 * 1024;
#endif

struct LoopConnection;

struct Link {
  LoopConnection* prev = nullptr;
  LoopConnection* next = nullptr;
};

// Intrusive list, oldest first: reclaiming and deadlines take from the head.
struct List {
  LoopConnection* head = nullptr;
  LoopConnection* tail = nullptr;
};

enum class State {
  Idle,  // between requests: no timer, no buffer
  Head,  // a head under way: the head deadline runs
  Body,  // a small body under way: the no-progress deadline runs
  Busy,  // with a worker
};

struct Address {
  std::string text;
  std::size_t count = 0;  // connections of this address, busy ones included
  List parked;            // its connections the loop holds
};

struct LoopConnection {
  Connection conn;
  Address* address = nullptr;
  State state = State::Busy;
  Clock::time_point since;
  HeadStatus headError = HeadStatus::Complete;  // the worker answers this instead of serving
  bool closed = false;                           // the worker closed the socket
  Link parkedAll, parkedMine, stalledAll;
};

template <Link LoopConnection::*L>
void append(List& list, LoopConnection* c) {
  (c->*L).prev = list.tail;
  (c->*L).next = nullptr;
  if (list.tail) {
    (list.tail->*L).next = c;
  } else {
    list.head = c;
  }
  list.tail = c;
}

template <Link LoopConnection::*L>
void unlink(List& list, LoopConnection* c) {
  Link& l = c->*L;
  if (l.prev) {
    (l.prev->*L).next = l.next;
  } else {
    list.head = l.next;
  }
  if (l.next) {
    (l.next->*L).prev = l.prev;
  } else {
    list.tail = l.prev;
  }
  l = {};
}

bool acceptErrorIsFatal(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT;
}

int listenerTag;

// Connections stay in the epoll set from accept to close, armed for one
// report at a time: a connection handed to a worker needs no call to leave
// the set, and the worker arms it again when it hands it back.
constexpr std::uint32_t connectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

// A worker that goes idle hands back the stack pages its last request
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

// The busy-since slot of the worker running on this thread.
thread_local std::atomic<std::int64_t>* workerBusySince = nullptr;

struct Loop {
  Loop(int listenFd, unsigned short listenPort, const Router& r, const ServerLimits& l, std::size_t openFiles);
  Error run();

  // Loop thread only.
  void acceptSome();
  void admit(int fd, std::string peer);
  void onReadable(LoopConnection* lc);
  bool advance(LoopConnection* lc);
  void rearm(LoopConnection* lc);
  void enter(LoopConnection* lc, State s);
  void leaveLists(LoopConnection* lc);
  void dispatch(LoopConnection* lc, HeadStatus headError = HeadStatus::Complete);
  void closeConnection(LoopConnection* lc);
  void forget(LoopConnection* lc);
  void takeReturned();
  void expireDeadlines(Clock::time_point now);
  void setListening(bool on);

  // Worker pool.
  void submit(LoopConnection* lc);
  bool shouldGrow(Clock::time_point now);
  void startWorker();
  static void* workerMain(void* self);
  void serveOnWorker(LoopConnection* lc);
  void giveBack(LoopConnection* lc);

  const int listener;
  const unsigned short port;
  const Router& router;
  const ServerLimits limits;
  std::size_t maxConnections = 0;
  std::size_t maxPerAddress = 0;
  int ep = -1;
  // Readable when requests wait for a worker: a worker waiting briefly for
  // its own client's next request gives that wait up for them.
  int workReady = -1;
  std::atomic<int> briefWaiters{0};
  bool listening = true;
  Error fatal;  // accepting failed for good

  std::unordered_map<std::string, Address> addresses;
  List parked;   // idle, head and body connections, oldest first
  List stalled;  // head and body connections: their deadlines
  std::size_t total = 0;

  std::mutex poolMutex;
  std::condition_variable poolCv;
  std::deque<LoopConnection*> work;
  std::atomic<std::size_t> queued{0};
  std::size_t threads = 0;
  std::size_t idleWorkers = 0;
  // When each worker took its current request (0: waiting for work), so the
  // pool can tell workers about to be free from those held by a stream, an
  // upload or a slow client.
  std::unique_ptr<std::atomic<std::int64_t>[]> busySince;
  std::vector<std::size_t> freeSlots;
  pthread_attr_t workerAttr;

  // Handed back by workers, for the loop to list at its next turn. Nothing
  // wakes the loop for them: what they wait for is their own next event,
  // which wakes it.
  std::mutex returnedMutex;
  std::vector<LoopConnection*> returned;
  std::vector<LoopConnection*> returnedBatch;  // loop thread only
};

Loop::Loop(int listenFd, unsigned short listenPort, const Router& r, const ServerLimits& l, std::size_t openFiles)
    : listener(listenFd), port(listenPort), router(r), limits(l) {
  // Files, pipes of event streams and the descriptors of children need
  // room beside the connections.
  const std::size_t reserve = std::clamp<std::size_t>(openFiles / 8, 64, 1024);
  maxConnections = openFiles > reserve + 16 ? openFiles - reserve : 16;
  if (limits.maxConnections != 0) maxConnections = std::min(maxConnections, limits.maxConnections);
  maxPerAddress = limits.maxPerAddress != 0 ? limits.maxPerAddress : std::max<std::size_t>(maxConnections / 2, 1);
  busySince = std::make_unique<std::atomic<std::int64_t>[]>(limits.maxWorkers);
  for (std::size_t i = limits.maxWorkers; i > 0; --i) freeSlots.push_back(i - 1);
  pthread_attr_init(&workerAttr);
  pthread_attr_setstacksize(&workerAttr, workerStackBytes);
  pthread_attr_setdetachstate(&workerAttr, PTHREAD_CREATE_DETACHED);
}

Error Loop::run() {
  ep = ::epoll_create1(EPOLL_CLOEXEC);
  workReady = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep < 0 || workReady < 0) {
    const int err = errno;
    return Error{err, "listen tcp :" + std::to_string(port) + ": epoll: " + errnoText(err)};
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listenerTag;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);

  const auto shortest = std::min(limits.headDeadline, limits.ioDeadline);
  const int tickMs = static_cast<int>(std::clamp<long long>(shortest.count() / 10, 50, 1000));
  auto nextTick = Clock::now() + std::chrono::milliseconds(tickMs);
  std::vector<epoll_event> events(256);
  for (;;) {
    // While requests wait for a worker, look again soon whether the pool
    // must grow.
    const int waitMs = queued.load() > 0 ? 10 : tickMs;
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), waitMs);
    if (n < 0 && errno != EINTR) {
      const int err = errno;
      return Error{err, "listen tcp :" + std::to_string(port) + ": epoll_wait: " + errnoText(err)};
    }
    // Connections the workers handed back are listed before anything else
    // happens: their events can come in this very batch, and the caps count
    // them.
    takeReturned();
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenerTag) continue;  // accepted last, after room is made
      auto* lc = static_cast<LoopConnection*>(tag);
      // Still ours: a connection closed earlier in this batch is never
      // reported again, since one event per connection comes in a batch.
      onReadable(lc);
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr != &listenerTag) continue;
      acceptSome();
      if (failed(fatal)) return fatal;
    }
    const auto now = Clock::now();
    if (now >= nextTick || queued.load() > 0) {
      nextTick = now + std::chrono::milliseconds(tickMs);
      expireDeadlines(now);
      if (!listening) setListening(true);
    }
  }
}

void Loop::setListening(bool on) {
  epoll_event ev{};
  ev.events = on ? std::uint32_t{EPOLLIN} : 0;
  ev.data.ptr = &listenerTag;
  ::epoll_ctl(ep, EPOLL_CTL_MOD, listener, &ev);
  listening = on;
}

void Loop::acceptSome() {
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      admit(fd, peerText(sa));
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (acceptErrorIsFatal(err)) {
      fatal = Error{err, "accept tcp [::]:" + std::to_string(port) + ": accept: " + errnoText(err)};
      return;
    }
    // Out of descriptors or memory: make room from the oldest connection
    // the loop holds, or stop accepting until the next tick.
    if (parked.head != nullptr) {
      closeConnection(parked.head);
      continue;
    }
    setListening(false);
    return;
  }
}

void Loop::admit(int fd, std::string peer) {
  Address& a = addresses[peer];
  if (a.text.empty()) a.text = peer;
  ++a.count;
  ++total;
  // Room is made before anyone is refused: the longest-idle connections and
  // the longest-stalled heads go first, for the per-address cap that
  // address's own.
  while (total > maxConnections && parked.head != nullptr) closeConnection(parked.head);
  while (a.count > maxPerAddress && a.parked.head != nullptr) closeConnection(a.parked.head);
  if (total > maxConnections || a.count > maxPerAddress) {
    // Every slot is serving a request right now.
    ::close(fd);
    --total;
    if (--a.count == 0) addresses.erase(peer);
    return;
  }
  prepareSocket(fd, limits);
  auto* lc = new LoopConnection;
  lc->conn.fd = fd;
  lc->conn.peer = std::move(peer);
  lc->address = &a;
  enter(lc, State::Idle);
  epoll_event ev{};
  ev.events = connectionEvents;
  ev.data.ptr = lc;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    leaveLists(lc);
    ::close(fd);
    forget(lc);
  }
}

void Loop::leaveLists(LoopConnection* lc) {
  if (lc->state == State::Busy) return;
  unlink<&LoopConnection::parkedAll>(parked, lc);
  unlink<&LoopConnection::parkedMine>(lc->address->parked, lc);
  if (lc->state != State::Idle) unlink<&LoopConnection::stalledAll>(stalled, lc);
}

// Moves the connection to the end of its lists with a fresh time stamp.
void Loop::enter(LoopConnection* lc, State s) {
  leaveLists(lc);
  lc->state = s;
  lc->since = Clock::now();
  if (s == State::Busy) return;
  append<&LoopConnection::parkedAll>(parked, lc);
  append<&LoopConnection::parkedMine>(lc->address->parked, lc);
  if (s != State::Idle) append<&LoopConnection::stalledAll>(stalled, lc);
  if (s == State::Idle) lc->conn.in.release();
}

// After a report the connection is disarmed until this.
void Loop::rearm(LoopConnection* lc) {
  epoll_event ev{};
  ev.events = connectionEvents;
  ev.data.ptr = lc;
  if (::epoll_ctl(ep, EPOLL_CTL_MOD, lc->conn.fd, &ev) != 0) closeConnection(lc);
}

void Loop::onReadable(LoopConnection* lc) {
  Connection& c = lc->conn;
  const std::size_t maxBuffer =
      lc->state == State::Body ? kHeadBytesLimit + kPrereadBodyLimit + 1 : kHeadBytesLimit + 1;
  if (!c.in.makeRoom(maxBuffer)) {
    dispatch(lc, lc->state == State::Body ? HeadStatus::Complete : HeadStatus::TooLarge);
    return;
  }
  const ssize_t n = ::recv(c.fd, c.in.freeData(), c.in.freeSize(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    rearm(lc);
    return;
  }
  if (n <= 0) {
    closeConnection(lc);
    return;
  }
  c.in.commit(static_cast<std::size_t>(n));
  // A head's deadline runs from its first byte; a body's from its last
  // progress.
  if (lc->state == State::Idle) {
    enter(lc, State::Head);
  } else if (lc->state == State::Body) {
    enter(lc, State::Body);
  }
  if (advance(lc)) rearm(lc);
}

// Decides what the connection waits for next, or hands it to a worker.
// True when the loop keeps it.
bool Loop::advance(LoopConnection* lc) {
  Connection& c = lc->conn;
  const HeadStatus st = parseHead(c.in, c.pending, c.peer);
  switch (st) {
    case HeadStatus::TooLarge:
    case HeadStatus::Malformed:
      dispatch(lc, st);
      return false;
    case HeadStatus::Complete:
      if (!needsPreread(c)) {
        dispatch(lc);
        return false;
      }
      if (lc->state != State::Body) enter(lc, State::Body);
      return true;
    case HeadStatus::Incomplete:
      if (!c.pending && c.in.size() == 0) {
        if (lc->state != State::Idle) enter(lc, State::Idle);
      } else if (lc->state != State::Head) {
        enter(lc, State::Head);
      }
      return true;
  }
  return true;
}

void Loop::dispatch(LoopConnection* lc, HeadStatus headError) {
  leaveLists(lc);
  lc->state = State::Busy;
  lc->headError = headError;
  submit(lc);
}

void Loop::closeConnection(LoopConnection* lc) {
  leaveLists(lc);
  // Closing alone does not take the socket out of the interest list while
  // another descriptor still refers to it, and a child being spawned holds
  // a copy of every descriptor until its exec; a connection at end of file
  // would then be reported again, with its record already deleted.
  ::epoll_ctl(ep, EPOLL_CTL_DEL, lc->conn.fd, nullptr);
  ::close(lc->conn.fd);
  forget(lc);
}

void Loop::forget(LoopConnection* lc) {
  --total;
  Address* a = lc->address;
  if (--a->count == 0) {
    const std::string key = a->text;
    addresses.erase(key);
  }
  delete lc;
}

void Loop::expireDeadlines(Clock::time_point now) {
  const auto shortest = std::min(limits.headDeadline, limits.ioDeadline);
  for (LoopConnection* lc = stalled.head; lc != nullptr;) {
    LoopConnection* next = lc->stalledAll.next;
    const auto waited = now - lc->since;
    if (waited < shortest) break;
    const auto limit = lc->state == State::Head ? limits.headDeadline : limits.ioDeadline;
    if (waited >= limit) closeConnection(lc);
    lc = next;
  }
  if (queued.load() > 0) {
    // Work waits while its workers turned out to be held for long.
    bool spawn = false;
    {
      std::lock_guard lock(poolMutex);
      spawn = shouldGrow(now);
      if (spawn) ++threads;
    }
    if (spawn) startWorker();
  }
}

void Loop::takeReturned() {
  {
    std::lock_guard lock(returnedMutex);
    if (returned.empty()) return;
    returnedBatch.swap(returned);
  }
  for (LoopConnection* lc : returnedBatch) {
    if (lc->closed) {
      forget(lc);
    } else {
      // Already armed again by its worker: only listed here. A worker hands
      // back only a connection whose next request is not ready to serve.
      advance(lc);
    }
  }
  returnedBatch.clear();
}

// ------------------------------------------------------------ worker pool

void Loop::submit(LoopConnection* lc) {
  bool spawn = false;
  {
    std::lock_guard lock(poolMutex);
    work.push_back(lc);
    queued = work.size();
    spawn = shouldGrow(Clock::now());
    if (spawn) ++threads;
  }
  if (spawn) startWorker();
  poolCv.notify_one();
  if (briefWaiters.load() > 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(workReady, &one, sizeof one);
  }
}

// Under poolMutex. A burst of short requests is served by a few workers
// in turn (more threads than cores would not serve it sooner); a new worker
// starts when fewer than a few are free or about to be, which is when the
// running ones are held by streams, uploads or slow clients.
bool Loop::shouldGrow(Clock::time_point now) {
  if (work.size() <= idleWorkers || threads >= limits.maxWorkers) return false;
  constexpr std::size_t spareWorkers = 4;
  // Long enough that a request slowed by a busy CPU does not count as held.
  constexpr auto heldAfter = std::chrono::milliseconds(100);
  if (threads < spareWorkers) return true;
  const std::int64_t nowNs = now.time_since_epoch().count();
  const std::int64_t heldNs = std::chrono::duration_cast<Clock::duration>(heldAfter).count();
  std::size_t soonFree = idleWorkers;
  for (std::size_t i = 0; i < limits.maxWorkers && soonFree < spareWorkers; ++i) {
    const std::int64_t since = busySince[i].load(std::memory_order_relaxed);
    if (since != 0 && nowNs - since < heldNs) ++soonFree;
  }
  return soonFree < spareWorkers;
}

void Loop::startWorker() {
  pthread_t thread;
  if (pthread_create(&thread, &workerAttr, workerMain, this) != 0) {
    // Out of threads: the queued work waits for a running worker, or for
    // the next tick to try again.
    std::lock_guard lock(poolMutex);
    --threads;
  }
}

void* Loop::workerMain(void* self) {
  auto& loop = *static_cast<Loop*>(self);
  std::unique_lock lock(loop.poolMutex);
  const std::size_t slot = loop.freeSlots.back();
  loop.freeSlots.pop_back();
  workerBusySince = &loop.busySince[slot];
  bool served = false;
  const auto hasWork = [&] { return !loop.work.empty(); };
  for (;;) {
    ++loop.idleWorkers;
    bool got = false;
    if (served) {
      // Under steady load the next request comes soon; the stack pages go
      // back only once the worker has been idle for a while, as giving them
      // back costs every core a flush of its address translations.
      got = loop.poolCv.wait_for(lock, std::chrono::milliseconds(50), hasWork);
      if (!got) {
        lock.unlock();
        releaseUnusedStack();
        served = false;
        lock.lock();
      }
    }
    if (!got) got = loop.poolCv.wait_for(lock, loop.limits.workerIdle, hasWork);
    --loop.idleWorkers;
    if (!got) {
      --loop.threads;
      loop.freeSlots.push_back(slot);
      return nullptr;
    }
    LoopConnection* lc = loop.work.front();
    loop.work.pop_front();
    loop.queued = loop.work.size();
    loop.busySince[slot].store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    lock.unlock();
    loop.serveOnWorker(lc);
    loop.giveBack(lc);
    served = true;
    lock.lock();
    loop.busySince[slot].store(0, std::memory_order_relaxed);
  }
}

void Loop::serveOnWorker(LoopConnection* lc) {
  Connection& c = lc->conn;
  auto closeNow = [&](bool graceful) {
    // Out of the epoll set first: a child being spawned may hold a copy of
    // the descriptor, which would keep it there.
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    if (graceful) {
      closeGracefully(c.fd);
    } else {
      ::close(c.fd);
    }
    lc->closed = true;
  };
  if (lc->headError != HeadStatus::Complete) {
    answerHeadError(c, lc->headError);
    closeNow(true);
    return;
  }
  for (;;) {
    if (!serveRequest(c, router)) {
      closeNow(true);
      return;
    }
    HeadStatus st = parseHead(c.in, c.pending, c.peer);
    // A busy keep-alive client sends its next request at once: wait for it
    // briefly here rather than pass the connection through the loop, unless
    // other requests wait for a worker.
    if (st == HeadStatus::Incomplete && queued.load() == 0 && limits.keepBriefly.count() > 0 &&
        c.in.makeRoom(kHeadBytesLimit + 1)) {
      pollfd p[2] = {{c.fd, POLLIN, 0}, {workReady, POLLIN, 0}};
      ++briefWaiters;
      const int ready = ::poll(p, 2, static_cast<int>(limits.keepBriefly.count()));
      --briefWaiters;
      if (ready > 0 && (p[1].revents & POLLIN) != 0) {
        std::uint64_t count;
        [[maybe_unused]] const auto ignored = ::read(workReady, &count, sizeof count);
      }
      if (ready > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(c.fd, c.in.freeData(), c.in.freeSize(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          closeNow(false);
          return;
        }
        if (n > 0) {
          c.in.commit(static_cast<std::size_t>(n));
          st = parseHead(c.in, c.pending, c.peer);
        }
      }
    }
    if (st == HeadStatus::TooLarge || st == HeadStatus::Malformed) {
      answerHeadError(c, st);
      closeNow(true);
      return;
    }
    if (st != HeadStatus::Complete || needsPreread(c)) return;
    // The next request on this connection is short work again.
    workerBusySince->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

void Loop::giveBack(LoopConnection* lc) {
  // Listed and armed under one lock: the loop takes the returned list before
  // it looks at any event of the batch in which this connection can first be
  // reported, and once listed the loop may close it at any time.
  std::lock_guard lock(returnedMutex);
  returned.push_back(lc);
  if (lc->closed) return;
  epoll_event ev{};
  ev.events = connectionEvents;
  ev.data.ptr = lc;
  if (::epoll_ctl(ep, EPOLL_CTL_MOD, lc->conn.fd, &ev) != 0) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, lc->conn.fd, nullptr);
    ::close(lc->conn.fd);
    lc->closed = true;
  }
}

}  // namespace

Error runEventLoop(int listener, unsigned short port, const Router& router, const ServerLimits& limits,
                   std::size_t openFiles) {
  // Workers come and go; with an allocator arena each, memory freed by one
  // request would stay spread over many arenas.
  mallopt(M_ARENA_MAX, 2);
  // Workers hold pointers into the loop for the life of the process.
  auto* loop = new Loop(listener, port, router, limits, openFiles);
  return loop->run();
}

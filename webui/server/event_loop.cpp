#include "server/event_loop.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "server/body_intake.hpp"
#include "server/connection.hpp"
#include "server/listener.hpp"
#include "server/serving_thread.hpp"
#include "server/tls.hpp"
#include "server/tls_redirect.hpp"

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
  Body,     // a body read ahead: the body deadline and minimum rate run
  Busy,     // being served by a thread of the pool
  Closing,  // answered and shut for sending: what the client still sends is dropped
};

// How long a closing connection's input is read and dropped, and how much
// of it: enough for a client to read the answer before the close can reset
// the connection.
constexpr auto closingLinger = std::chrono::seconds(2);
constexpr std::size_t closingDrainLimit = 256 * 1024;
// What a connection's bytes are on a port that serves TLS.
enum class Wire : std::uint8_t {
  Plain,      // a port without TLS
  Handshake,  // TLS handshake under way, stepped by the loop
  Tls,        // through its TLS session
  Redirect,   // plain HTTP on the TLS port: its one request gets a redirect
};

struct Address {
  std::string text;
  std::size_t count = 0;  // connections of this address, busy ones included
  List parked;            // its connections the loop holds
  std::size_t bodyWorkers = 0;  // workers its connections hold waiting for bodies
};

struct LoopConnection {
  Connection conn;
  Address* address = nullptr;
  State state = State::Busy;
  Clock::time_point since;
  std::uint64_t id = 0;                          // its tag in the epoll set
  HeadStatus headError = HeadStatus::Complete;  // its thread answers this instead of serving
  bool closing = false;                          // its thread answered and shut it for sending
  bool holdsBody = false;                        // counted in address->bodyWorkers
  bool tooManyBodies = false;                    // its thread answers 503 instead of serving
  std::size_t drained = 0;                       // bytes dropped while Closing
  Wire wire = Wire::Plain;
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

// Connections stay in the epoll set from accept to close, armed for one
// report at a time: the report goes to one thread, the connection being
// served needs no call to leave the set, and its thread arms it again when
// the connection goes back to waiting.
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

// Tags of the epoll set's own descriptors; connections carry their ids,
// which start above these.
constexpr std::uint64_t listenerTag = 0;
constexpr std::uint64_t tickTag = 1;
constexpr std::uint64_t firstConnectionId = 16;

// A new thread is not started while this many serving ones are about to be
// free: with every core busy on short requests, another thread would only
// take turns with them.
const std::size_t spareWorkers = std::max(2u, std::thread::hardware_concurrency());

// Threads waiting on the set at once, at most. The set wakes its waiting
// threads in turn, so with more of them each would be woken for a request
// of its own, none would ever be idle long enough to end, and requests
// would be spread over more threads than there are cores.
constexpr int maxWaiting = 2;

// The busy-since slot of the thread of the pool running here.
thread_local std::atomic<std::int64_t>* workerBusySince = nullptr;
struct Loop;
thread_local Loop* workerLoop = nullptr;

// Leader and followers: the threads of the pool wait in the one epoll set
// in turn, and the thread that a connection's next request wakes reads it
// and serves it there and then, with no hand-over to another thread. A
// connection whose head comes in pieces, or that waits for its next
// request, holds no thread: it sits in the set, in the lists below, until
// its next bytes.
//
// At most two threads wait on the set; the others rest beside it. When the
// last waiting thread takes a request, a resting one is called back, or a
// new one starts while there are no more than one per core. Beyond that, a burst of short
// requests is served best by the threads there are, in turn: each one
// takes the next ready connection as it comes back, without sleeping,
// while more threads would each be woken for a request of their own and
// only take turns on the cores. The process's first thread supervises:
// while no thread waits, it looks every few milliseconds whether the
// serving ones turned out to be held (by event streams, uploads or slow
// clients) and starts one then. A reply that streams says so as it starts
// (threadHeld), and its thread counts as held at once.
struct Loop {
  Loop(int listenFd, unsigned short listenPort, const Router& r, const ServerLimits& l, std::size_t openFiles);
  Error run();

  // Under mu.
  void acceptSome();
  void admit(int fd, std::string peer);
  bool readUnderLock(LoopConnection* lc);
  bool handshake(LoopConnection* lc, std::unique_lock<std::mutex>& lock);
  bool advance(LoopConnection* lc);
  void enter(LoopConnection* lc, State s);
  void leaveLists(LoopConnection* lc);
  void dispatch(LoopConnection* lc, HeadStatus headError = HeadStatus::Complete);
  void countBodyWorker(LoopConnection* lc);
  void releaseBodyWorker(LoopConnection* lc);
  void dropClosingInput(LoopConnection* lc);
  void rearm(LoopConnection* lc, bool writable = false);
  void park(LoopConnection* lc);
  void closeConnection(LoopConnection* lc);
  void forget(LoopConnection* lc);
  void expireDeadlines(Clock::time_point now);
  void armListener();

  // Any thread of the pool.
  void follow();
  bool onConnection(std::uint64_t id);
  void onTick();
  void serve(LoopConnection* lc);
  void beforeServing();
  std::size_t aboutToBeFree() const;
  bool startWorker();
  bool rest(bool served);
  bool wakeResting();
  static void* workerMain(void* self);
  void stopWith(Error e);

  // A serving thread has turned out to be held.
  void noticeHeld();

  // The first thread.
  Error supervise();

  const int listener;
  const unsigned short port;
  const Router& router;
  const ServerLimits limits;
  std::size_t maxConnections = 0;
  std::size_t maxPerAddress = 0;
  std::size_t maxBodyWorkers = 0;
  int ep = -1;
  int tick = -1;
  Clock::time_point lastTrim;  // the tick's thread only
  pthread_attr_t workerAttr;

  // Threads in epoll_wait, and threads of the pool.
  std::atomic<int> waiting{0};
  std::atomic<std::size_t> threads{0};
  // Started and not yet waiting: on a busy machine a new thread can take a
  // while to run, and it counts as the set's watcher meanwhile.
  std::atomic<int> starting{0};
  // When each thread of the pool last left the set with work (0: waiting).
  std::unique_ptr<std::atomic<std::int64_t>[]> busySince;
  std::mutex slotsMutex;
  std::vector<std::size_t> freeSlots;

  // Threads that rest beside the set, and the calls back to it they are yet
  // to take.
  std::mutex restMutex;
  std::condition_variable restCv;
  std::size_t resting = 0;
  std::size_t wakeups = 0;

  // The supervisor's: set when the last waiting thread took a request
  // without starting another, or when the loop must stop.
  std::mutex superMutex;
  std::condition_variable superCv;
  std::atomic<bool> unwatched{false};
  bool stopping = false;
  Error stopError;

  std::mutex mu;
  bool listening = true;
  Error fatal;  // accepting failed for good
  std::uint64_t nextId = firstConnectionId;
  std::unordered_map<std::uint64_t, LoopConnection*> live;
  std::unordered_map<std::string, Address> addresses;
  List parked;   // idle, head and body connections, oldest first
  List stalled;  // head and body connections: their deadlines
  std::size_t total = 0;
};

Loop::Loop(int listenFd, unsigned short listenPort, const Router& r, const ServerLimits& l, std::size_t openFiles)
    : listener(listenFd), port(listenPort), router(r), limits(l) {
  // Files, pipes of event streams and the descriptors of children need
  // room beside the connections.
  const std::size_t reserve = std::clamp<std::size_t>(openFiles / 8, 64, 1024);
  maxConnections = openFiles > reserve + 16 ? openFiles - reserve : 16;
  if (limits.maxConnections != 0) maxConnections = std::min(maxConnections, limits.maxConnections);
  maxPerAddress = limits.maxPerAddress != 0 ? limits.maxPerAddress : std::max<std::size_t>(maxConnections / 2, 1);
  maxBodyWorkers = limits.maxBodyWorkersPerAddress != 0 ? limits.maxBodyWorkersPerAddress
                                                       : std::max<std::size_t>(limits.maxWorkers / 8, 1);
  busySince = std::make_unique<std::atomic<std::int64_t>[]>(limits.maxWorkers);
  for (std::size_t i = limits.maxWorkers; i > 0; --i) freeSlots.push_back(i - 1);
  pthread_attr_init(&workerAttr);
  pthread_attr_setstacksize(&workerAttr, workerStackBytes);
  pthread_attr_setdetachstate(&workerAttr, PTHREAD_CREATE_DETACHED);
}

Error Loop::run() {
  ep = ::epoll_create1(EPOLL_CLOEXEC);
  tick = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (ep < 0 || tick < 0) {
    const int err = errno;
    return Error{err, "listen tcp :" + std::to_string(port) + ": epoll: " + errnoText(err)};
  }
  // Closing connections may linger a tick longer than closingLinger.
  const auto shortest = std::min({limits.headDeadline, limits.ioDeadline, limits.bodyGrace});
  const auto tickInterval = std::chrono::milliseconds(std::clamp<long long>(shortest.count() / 10, 50, 1000));
  itimerspec period{};
  period.it_interval.tv_sec = tickInterval.count() / 1000;
  period.it_interval.tv_nsec = (tickInterval.count() % 1000) * 1'000'000;
  period.it_value = period.it_interval;
  ::timerfd_settime(tick, 0, &period, nullptr);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = listenerTag;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  ev.data.u64 = tickTag;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, tick, &ev);
  if (!startWorker()) {
    const int err = errno;
    return Error{err, "listen tcp :" + std::to_string(port) + ": thread: " + errnoText(err)};
  }
  return supervise();
}

Error Loop::supervise() {
  constexpr auto look = std::chrono::milliseconds(10);
  std::unique_lock lock(superMutex);
  for (;;) {
    superCv.wait(lock, [&] { return unwatched.load() || stopping; });
    if (stopping) return stopError;
    // Cleared before looking, so a thread that finds the set unwatched
    // again later wakes this one again.
    unwatched = false;
    bool started = false;
    while (waiting.load() == 0 && !stopping) {
      // Soon again after starting one: clients that each hold a thread can
      // come faster than one look in a few milliseconds.
      superCv.wait_for(lock, started ? std::chrono::milliseconds(1) : look);
      started = waiting.load() == 0 && starting.load() == 0 && aboutToBeFree() < spareWorkers &&
                (wakeResting() || (threads.load() < limits.maxWorkers && startWorker()));
    }
  }
}

void Loop::noticeHeld() {
  if (waiting.load() != 0 || starting.load() != 0) return;
  unwatched = true;
  std::lock_guard lock(superMutex);
  superCv.notify_one();
}

void Loop::stopWith(Error e) {
  std::lock_guard lock(superMutex);
  if (!stopping) stopError = std::move(e);
  stopping = true;
  superCv.notify_one();
}

// Serving threads that took their request moments ago, and so are about to
// be free.
std::size_t Loop::aboutToBeFree() const {
  // Long enough that a request slowed by a busy CPU does not count as held.
  constexpr auto heldAfter = std::chrono::milliseconds(100);
  const std::int64_t nowNs = Clock::now().time_since_epoch().count();
  const std::int64_t heldNs = std::chrono::duration_cast<Clock::duration>(heldAfter).count();
  std::size_t soon = 0;
  for (std::size_t i = 0; i < limits.maxWorkers && soon < spareWorkers; ++i) {
    const std::int64_t since = busySince[i].load(std::memory_order_relaxed);
    if (since != 0 && nowNs - since < heldNs) ++soon;
  }
  return soon;
}

// Someone must watch the set while this thread serves.
void Loop::beforeServing() {
  if (waiting.load() != 0 || starting.load() != 0) return;
  if (wakeResting()) return;
  // Up to a thread per core and one to watch, they start at once; beyond
  // that only when the supervisor finds the serving ones held.
  if (threads.load() <= spareWorkers && startWorker()) return;
  if (!unwatched.exchange(true)) {
    std::lock_guard lock(superMutex);
    superCv.notify_one();
  }
}

void Loop::follow() {
  std::size_t slot;
  {
    std::lock_guard lock(slotsMutex);
    slot = freeSlots.back();
    freeSlots.pop_back();
  }
  workerBusySince = &busySince[slot];
  workerLoop = this;
  bool served = false;
  waiting.fetch_add(1);
  starting.fetch_sub(1);
  for (;;) {
    epoll_event ev{};
    // A thread that served waits briefly first: under steady load the next
    // request comes soon, and its stack pages go back only once it has been
    // idle for a while, as giving them back costs every core a flush of its
    // address translations.
    const int timeoutMs = served ? 50 : static_cast<int>(limits.workerIdle.count());
    const int n = ::epoll_wait(ep, &ev, 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      waiting.fetch_sub(1);
      stopWith(Error{err, "listen tcp :" + std::to_string(port) + ": epoll_wait: " + errnoText(err)});
      break;
    }
    if (n == 0) {
      if (served) {
        releaseUnusedStack();
        served = false;
        continue;
      }
      // Idle: end, unless this is the last thread watching the set.
      int w = waiting.load();
      while (w > 1 && !waiting.compare_exchange_weak(w, w - 1)) {
      }
      if (w > 1) break;
      continue;
    }
    waiting.fetch_sub(1);
    workerBusySince->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (ev.data.u64 == listenerTag) {
      std::unique_lock lock(mu);
      acceptSome();
      if (failed(fatal)) {
        Error e = fatal;
        lock.unlock();
        stopWith(std::move(e));
        break;
      }
      if (listening) armListener();
    } else if (ev.data.u64 == tickTag) {
      onTick();
    } else if (onConnection(ev.data.u64)) {
      served = true;
    }
    workerBusySince->store(0, std::memory_order_relaxed);
    if (waiting.load() >= maxWaiting) {
      if (!rest(served)) break;
      served = false;
      waiting.fetch_add(1);
      starting.fetch_sub(1);
      continue;
    }
    waiting.fetch_add(1);
  }
  {
    std::lock_guard lock(slotsMutex);
    freeSlots.push_back(slot);
  }
  threads.fetch_sub(1);
}

void Loop::armListener() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = listenerTag;
  ::epoll_ctl(ep, EPOLL_CTL_MOD, listener, &ev);
}

void Loop::onTick() {
  std::uint64_t expirations;
  [[maybe_unused]] const auto ignored = ::read(tick, &expirations, sizeof expirations);
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu);
    expireDeadlines(now);
    if (!listening) {
      listening = true;
      armListener();
    }
  }
  // Memory that requests, streams and uploads freed goes back to the system
  // every few seconds, so that the resident set follows what is in use: a
  // server that ran a busy hour does not keep its peak, and one under steady
  // load does not creep up as its heaps' free space moves about. Walking
  // the heaps is cheap: it did not show in a profile of a busy server.
  if (now - lastTrim >= std::chrono::seconds(2)) {
    lastTrim = now;
    malloc_trim(0);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = tickTag;
  ::epoll_ctl(ep, EPOLL_CTL_MOD, tick, &ev);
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
    listening = false;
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
  lc->conn.limits = &limits;
  lc->address = &a;
  lc->id = nextId++;
  live.emplace(lc->id, lc);
  // A handshake is a head like any other: its deadline runs from accept.
  if (tlsEnabled()) lc->wire = Wire::Handshake;
  enter(lc, lc->wire == Wire::Handshake ? State::Head : State::Idle);
  epoll_event ev{};
  ev.events = connectionEvents;
  ev.data.u64 = lc->id;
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

// After a report the connection is disarmed until this. Bytes a TLS session
// decrypted but nobody read yet are no longer the socket's to report: the
// writable report stands in for them.
void Loop::rearm(LoopConnection* lc, bool writable) {
  epoll_event ev{};
  ev.events = connectionEvents;
  if (writable || transportPending(lc->conn.fd)) ev.events |= EPOLLOUT;
  ev.data.u64 = lc->id;
  if (::epoll_ctl(ep, EPOLL_CTL_MOD, lc->conn.fd, &ev) != 0) closeConnection(lc);
}

// A connection whose next request is not ready to serve goes back to the
// lists, waiting for what it still lacks.
void Loop::park(LoopConnection* lc) {
  const Connection& c = lc->conn;
  if (c.pending && c.pending->parser.is_header_done()) {
    enter(lc, State::Body);
  } else if (!c.pending && c.in.size() == 0) {
    enter(lc, State::Idle);
  } else {
    enter(lc, State::Head);
  }
  rearm(lc);
}

// A connection with a head or a body under way: these are few and slow,
// so they are read and accounted under the lock. True when the request is
// ready to serve (the connection is then Busy).
bool Loop::readUnderLock(LoopConnection* lc) {
  Connection& c = lc->conn;
  // A body is decoded as it comes, so the buffer holds one read at most.
  const std::size_t maxBuffer = lc->state == State::Body ? ConnectionBuffer::forBodies : kHeadBytesLimit + 1;
  if (!c.in.makeRoom(maxBuffer)) {
    const bool body = lc->state == State::Body;
    dispatch(lc, body ? HeadStatus::Complete : HeadStatus::TooLarge);
    if (body) countBodyWorker(lc);
    return true;
  }
  const ssize_t n = transportRecv(c.fd, c.in.freeData(), c.in.freeSize(), false);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    rearm(lc);
    return false;
  }
  if (n <= 0) {
    closeConnection(lc);
    return false;
  }
  c.in.commit(static_cast<std::size_t>(n));
  // Deadlines run from a head's first byte and from a body's start.
  if (!advance(lc)) return true;
  rearm(lc);
  return false;
}

// Decides what the connection waits for next, or marks it for serving.
// True when it keeps waiting.
bool Loop::advance(LoopConnection* lc) {
  Connection& c = lc->conn;
  const HeadStatus st = parseHead(c.in, c.pending, c.peer);
  switch (st) {
    case HeadStatus::TooLarge:
    case HeadStatus::Malformed:
    case HeadStatus::Unsupported:
      dispatch(lc, st);
      return false;
    case HeadStatus::Complete:
      if (takeBody(c, router) == Intake::Ready) {
        dispatch(lc);
        countBodyWorker(lc);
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

// Steps a TLS handshake. The cryptography runs outside the lock, with the
// connection out of the lists as a served one is; the head deadline keeps
// running from accept. True when a request is then ready to serve.
bool Loop::handshake(LoopConnection* lc, std::unique_lock<std::mutex>& lock) {
  const Clock::time_point since = lc->since;
  leaveLists(lc);
  lc->state = State::Busy;
  lock.unlock();
  const HandshakeStep step = stepHandshake(lc->conn.fd, static_cast<int>(limits.ioDeadline.count()));
  lock.lock();
  if (step == HandshakeStep::Failed) {
    closeConnection(lc);
    return false;
  }
  if (step == HandshakeStep::Done) lc->wire = Wire::Tls;
  if (step == HandshakeStep::Plain) lc->wire = Wire::Redirect;
  enter(lc, State::Head);
  lc->since = since;
  if (lc->wire == Wire::Handshake) {
    rearm(lc, step == HandshakeStep::WantWrite);
    return false;
  }
  // The request often came with the handshake's last flight.
  return readUnderLock(lc);
}

void Loop::dispatch(LoopConnection* lc, HeadStatus headError) {
  leaveLists(lc);
  lc->state = State::Busy;
  lc->headError = headError;
}

// A worker that waits for a body the client sends as slowly as it likes is
// a worker the client holds: one address may hold only so many.
void Loop::countBodyWorker(LoopConnection* lc) {
  const Connection& c = lc->conn;
  if (!bodyLeftOnSocket(c) || c.pending->ahead.plan == BodyPlan::Unread) return;
  if (lc->address->bodyWorkers >= maxBodyWorkers) {
    lc->tooManyBodies = true;
    return;
  }
  ++lc->address->bodyWorkers;
  lc->holdsBody = true;
}

void Loop::releaseBodyWorker(LoopConnection* lc) {
  if (!lc->holdsBody) return;
  lc->holdsBody = false;
  --lc->address->bodyWorkers;
}

void Loop::dropClosingInput(LoopConnection* lc) {
  char scratch[4096];
  for (;;) {
    const ssize_t n = ::recv(lc->conn.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      rearm(lc);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (lc->drained += static_cast<std::size_t>(n)) > closingDrainLimit) {
      closeConnection(lc);
      return;
    }
  }
}

void Loop::closeConnection(LoopConnection* lc) {
  leaveLists(lc);
  // Closing alone does not take the socket out of the interest list while
  // another descriptor still refers to it, and a child being spawned holds
  // a copy of every descriptor until its exec; a connection at end of file
  // would then be reported again.
  ::epoll_ctl(ep, EPOLL_CTL_DEL, lc->conn.fd, nullptr);
  transportRelease(lc->conn.fd);
  ::close(lc->conn.fd);
  forget(lc);
}

void Loop::forget(LoopConnection* lc) {
  --total;
  live.erase(lc->id);
  Address* a = lc->address;
  if (--a->count == 0) {
    const std::string key = a->text;
    addresses.erase(key);
  }
  delete lc;
}

void Loop::expireDeadlines(Clock::time_point now) {
  const auto shortest = std::min({limits.headDeadline, limits.bodyGrace,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(closingLinger)});
  for (LoopConnection* lc = stalled.head; lc != nullptr;) {
    LoopConnection* next = lc->stalledAll.next;
    const auto waited = now - lc->since;
    if (waited < shortest) break;
    bool expired = false;
    if (lc->state == State::Head) {
      expired = waited >= limits.headDeadline;
    } else if (lc->state == State::Body) {
      // Whole in time, and never far behind the minimum rate on the way:
      // a body that trickles is cut long before the deadline.
      const std::size_t got = lc->conn.pending ? lc->conn.pending->ahead.used : 0;
      expired = waited >= limits.bodyDeadline || bodyTooSlow(got, waited, limits);
    } else {
      expired = waited >= closingLinger;
    }
    if (expired) closeConnection(lc);
    lc = next;
  }
}

// A report for connection id: its next bytes, or its end.
bool Loop::onConnection(std::uint64_t id) {
  std::unique_lock lock(mu);
  const auto it = live.find(id);
  // Closed meanwhile (a cap or a deadline); its report was already taken.
  if (it == live.end()) return false;
  LoopConnection* lc = it->second;
  if (lc->state == State::Busy) return false;
  if (lc->state == State::Closing) {
    dropClosingInput(lc);
    return false;
  }
  if (lc->wire == Wire::Handshake) {
    if (!handshake(lc, lock)) return false;
  } else if (lc->state != State::Idle) {
    if (!readUnderLock(lc)) return false;
  } else {
    // The usual case: a kept-alive connection's next request, which comes
    // whole. Out of the lists, it is this thread's alone.
    dispatch(lc);
    lock.unlock();
    Connection& c = lc->conn;
    ssize_t n = -1;
    errno = ENOBUFS;
    if (c.in.makeRoom(kHeadBytesLimit + 1)) n = transportRecv(c.fd, c.in.freeData(), c.in.freeSize(), false);
    const int err = errno;
    if (n > 0) {
      c.in.commit(static_cast<std::size_t>(n));
      const HeadStatus st = parseHead(c.in, c.pending, c.peer);
      if (isHeadError(st)) {
        lc->headError = st;
      } else if (st != HeadStatus::Complete || takeBody(c, router) == Intake::Waiting) {
        lock.lock();
        park(lc);
        return false;
      } else if (bodyLeftOnSocket(c)) {
        lock.lock();
        countBodyWorker(lc);
        lock.unlock();
      }
    } else {
      lock.lock();
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
        park(lc);
      } else {
        closeConnection(lc);
      }
      return false;
    }
  }
  if (lock.owns_lock()) lock.unlock();

  beforeServing();
  serve(lc);
  lock.lock();
  releaseBodyWorker(lc);
  if (lc->closing) {
    enter(lc, State::Closing);
    rearm(lc);
  } else {
    park(lc);
  }
  return true;
}

// Enough threads watch the set: this one rests until it is needed there
// again, and ends when that does not happen for a while. False when it is
// to end.
bool Loop::rest(bool served) {
  std::unique_lock lock(restMutex);
  ++resting;
  const auto called = [&] { return wakeups > 0; };
  bool woken = restCv.wait_for(lock, std::chrono::milliseconds(served ? 50 : 0), called);
  if (!woken) {
    lock.unlock();
    releaseUnusedStack();
    lock.lock();
    woken = restCv.wait_for(lock, limits.workerIdle, called);
  }
  --resting;
  if (woken) --wakeups;
  return woken;
}

// Calls a resting thread back to the set; it counts as starting until it
// waits there.
bool Loop::wakeResting() {
  std::lock_guard lock(restMutex);
  if (resting <= wakeups) return false;
  ++wakeups;
  starting.fetch_add(1);
  restCv.notify_one();
  return true;
}

// Out of threads: the set is watched again when a running one is done, and
// the supervisor tries again.
bool Loop::startWorker() {
  threads.fetch_add(1);
  starting.fetch_add(1);
  pthread_t thread;
  const int err = pthread_create(&thread, &workerAttr, workerMain, this);
  if (err == 0) return true;
  starting.fetch_sub(1);
  threads.fetch_sub(1);
  errno = err;
  return false;
}

void* Loop::workerMain(void* self) {
  static_cast<Loop*>(self)->follow();
  return nullptr;
}

// Serves the connection's ready request, and the ones after it that are
// already here, synchronously.
void Loop::serve(LoopConnection* lc) {
  Connection& c = lc->conn;
  // The loop drops what the client still sends until it closes too, so
  // that unread input cannot make the kernel reset the connection before
  // the answer is read; this thread is free meanwhile.
  auto closeNow = [&] {
    transportRelease(c.fd);
    ::shutdown(c.fd, SHUT_WR);
    c.pending.reset();
    c.in.release();
    lc->closing = true;
  };
  if (lc->wire == Wire::Redirect) {
    if (lc->headError == HeadStatus::Complete) {
      answerWithTlsRedirect(c, port);
    } else {
      answerHeadError(c, lc->headError);
    }
    closeNow();
    return;
  }
  if (lc->headError != HeadStatus::Complete) {
    answerHeadError(c, lc->headError);
    closeNow();
    return;
  }
  for (;;) {
    if (lc->tooManyBodies) {
      answerTooManyBodies(c);
      closeNow();
      return;
    }
    const bool served = serveRequest(c, router);
    if (lc->holdsBody) {
      std::lock_guard lock(mu);
      releaseBodyWorker(lc);
    }
    if (!served) {
      closeNow();
      return;
    }
    const HeadStatus st = parseHead(c.in, c.pending, c.peer);
    if (isHeadError(st)) {
      answerHeadError(c, st);
      closeNow();
      return;
    }
    if (st != HeadStatus::Complete || takeBody(c, router) == Intake::Waiting) return;
    if (bodyLeftOnSocket(c)) {
      std::lock_guard lock(mu);
      countBodyWorker(lc);
    }
    // The next request on this connection is short work again.
    workerBusySince->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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

void threadHeld() {
  if (workerBusySince == nullptr || workerLoop == nullptr) return;
  // Busy since long ago, as the supervisor counts it: its next look starts
  // another thread, without waiting to find this one held.
  workerBusySince->store(1, std::memory_order_relaxed);
  workerLoop->noticeHeld();
}

#include "server/event_loop.hpp"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "server/body_intake.hpp"
#include "server/connection.hpp"
#include "server/intrusive_list.hpp"
#include "server/listener.hpp"
#include "server/tls.hpp"
#include "server/tls_redirect.hpp"
#include "server/worker_pool.hpp"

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
using ConnectionList = List<LoopConnection>;

enum class State {
  Idle,     // between requests: no timer, no buffer
  Head,     // a head under way: the head deadline runs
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
  std::size_t count = 0;        // connections of this address, busy ones included
  ConnectionList parked;        // its connections the loop holds
  std::size_t bodyWorkers = 0;  // workers its connections hold waiting for bodies
};

struct LoopConnection {
  Connection conn;
  Address* address = nullptr;
  State state = State::Busy;
  Clock::time_point since;
  std::uint64_t id = 0;                         // its tag in the epoll set
  HeadStatus headError = HeadStatus::Complete;  // its thread answers this instead of serving
  bool closing = false;                         // its thread answered and shut it for sending
  bool holdsBody = false;                       // counted in address->bodyWorkers
  bool tooManyBodies = false;                   // its thread answers 503 instead of serving
  std::size_t drained = 0;                      // bytes dropped while Closing
  Wire wire = Wire::Plain;
  Link<LoopConnection> parkedAll, parkedMine, stalledAll;
};

bool acceptErrorIsFatal(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT;
}

// Connections stay in the epoll set from accept to close, armed for one
// report at a time: the report goes to one thread, the connection being
// served needs no call to leave the set, and its thread arms it again when
// the connection goes back to waiting.
constexpr std::uint32_t connectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

// Tags of the epoll set's own descriptors; connections carry their ids,
// which start above these.
constexpr std::uint64_t listenerTag = 0;
constexpr std::uint64_t tickTag = 1;
constexpr std::uint64_t firstConnectionId = 16;

// The loop owns every connection between requests and while its head (or
// a small body) comes in: a connection whose head comes in pieces, or that
// waits for its next request, holds no thread; it sits in the epoll set and
// in the lists below until its next bytes. The thread of the pool that a
// connection's ready request wakes serves it there and then, and gives the
// connection back to the loop after.
struct Loop {
  Loop(int listenFd, unsigned short listenPort, const Router& r, const ServerLimits& l,
       std::size_t openFiles);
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
  Turn onReady(std::uint64_t tag, Worker& worker);
  bool onConnection(std::uint64_t id, Worker& worker);
  void onTick();
  void serve(LoopConnection* lc, Worker& worker);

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
  WorkerPool pool;

  std::mutex mu;
  bool listening = true;
  Error fatal;  // accepting failed for good
  std::uint64_t nextId = firstConnectionId;
  std::unordered_map<std::uint64_t, LoopConnection*> live;
  std::unordered_map<std::string, Address> addresses;
  ConnectionList parked;   // idle, head and body connections, oldest first
  ConnectionList stalled;  // head and body connections: their deadlines
  std::size_t total = 0;
};

Loop::Loop(int listenFd, unsigned short listenPort, const Router& r, const ServerLimits& l,
           std::size_t openFiles)
    : listener(listenFd),
      port(listenPort),
      router(r),
      limits(l),
      pool(
          PoolLimits{.maxWorkers = l.maxWorkers, .workerIdle = l.workerIdle, .stackBytes = workerStackBytes},
          [this](std::uint64_t tag, Worker& worker) { return onReady(tag, worker); },
          "listen tcp :" + std::to_string(listenPort) + ": ") {
  // Files, pipes of event streams and the descriptors of children need
  // room beside the connections.
  const std::size_t reserve = std::clamp<std::size_t>(openFiles / 8, 64, 1024);
  maxConnections = openFiles > reserve + 16 ? openFiles - reserve : 16;
  if (limits.maxConnections != 0) maxConnections = std::min(maxConnections, limits.maxConnections);
  maxPerAddress =
      limits.maxPerAddress != 0 ? limits.maxPerAddress : std::max<std::size_t>(maxConnections / 2, 1);
  maxBodyWorkers = limits.maxBodyWorkersPerAddress != 0 ? limits.maxBodyWorkersPerAddress
                                                        : std::max<std::size_t>(limits.maxWorkers / 8, 1);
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
  return pool.run(ep);
}

Turn Loop::onReady(std::uint64_t tag, Worker& worker) {
  if (tag == listenerTag) {
    std::unique_lock lock(mu);
    acceptSome();
    if (failed(fatal)) {
      Error e = fatal;
      lock.unlock();
      pool.stop(std::move(e));
      return Turn::Ended;
    }
    if (listening) armListener();
    return Turn::Waited;
  }
  if (tag == tickTag) {
    onTick();
    return Turn::Waited;
  }
  return onConnection(tag, worker) ? Turn::Served : Turn::Waited;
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
bool Loop::onConnection(std::uint64_t id, Worker& worker) {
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

  worker.serving();
  // Replies that turn out to hold the thread tell the pool through this.
  lc->conn.held = [&worker] { worker.held(); };
  serve(lc, worker);
  lc->conn.held = nullptr;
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

// Serves the connection's ready request, and the ones after it that are
// already here, synchronously.
void Loop::serve(LoopConnection* lc, Worker& worker) {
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
    worker.nextRequest();
  }
}

}  // namespace

Error runEventLoop(int listener, unsigned short port, const Router& router, const ServerLimits& limits,
                   std::size_t openFiles) {
  // Workers come and go; with an allocator arena each, memory freed by one
  // request would stay spread over many arenas.
  mallopt(M_ARENA_MAX, 2);
  // Workers hold pointers into the loop for the life of the process, so it
  // is never freed; kept reachable, so that a leak checker does not count it.
  static std::atomic<Loop*> kept{nullptr};
  auto* loop = new Loop(listener, port, router, limits, openFiles);
  kept = loop;
  return loop->run();
}

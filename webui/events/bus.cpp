#include "events/bus.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.hpp"

namespace events {

namespace {

constexpr std::size_t kBatchBytes = 1u << 20;
// Events sent in one write; a reader far behind catches up in steps.
constexpr std::size_t kEventBatch = 1000;
// A comment goes out after this long without events, so that a client that
// went away is noticed by the failed write.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// One reader. Whichever thread has new events for it sends them: a
// publishing thread sends what it published itself, without waiting, when
// the reader is caught up and its socket takes the bytes at once; the
// reader's own thread sends a backlog, what the socket did not take, and the
// keep-alives. An event then leaves on the thread that made it, instead of
// waiting for a second thread to be woken and given a core.
struct Subscriber {
  std::mutex sendMu;  // held by the one thread sending; taken before Bus::mu
  // Guarded by sendMu.
  Reply* reply = nullptr;  // null once the reader's thread has left
  Subscription sub;        // sub.after moves as events are sent
  std::string unsent;      // framed bytes the socket did not take at once
  std::chrono::steady_clock::time_point lastSend;
  // sub.after, for threads that do not hold sendMu.
  std::atomic<std::uint64_t> sentUpTo = 0;
  // Guarded by Bus::mu: the reader's thread is needed (bytes left unsent,
  // or the connection failed).
  bool needsThread = false;
  std::condition_variable wake;
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

struct Bus {
  std::mutex mu;
  std::uint64_t lastId = 0;
  std::deque<Event> ring;  // ids without gaps, oldest first
  std::size_t ringBytes = 0;
  std::vector<SubscriberPtr> subscribers;
};

Bus& bus() {
  static Bus* b = [] {
    auto* created = new Bus;
    // Ids begin at the clock in microseconds: a reader that resumes with an
    // id from an earlier run of the process is behind every id of this one.
    using namespace std::chrono;
    created->lastId =
        static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    return created;
  }();
  return *b;
}

std::string resetText(std::uint64_t firstHeld) {
  return "event: reset\ndata: {\"first\":" + std::to_string(firstHeld) + "}\n\n";
}

// Copies at most kEventBatch wanted events after the reader's cursor to out
// and moves the cursor past what it looked at. When the ring no longer holds
// the event after the cursor, gapFirst is set to the oldest it holds and the
// cursor jumps there. Under b.mu.
void collectLocked(Bus& b, Subscriber& s, std::string& out, std::uint64_t& gapFirst) {
  std::uint64_t& after = s.sub.after;
  if (b.lastId <= after) return;
  if (b.ring.empty()) {
    after = b.lastId;
    return;
  }
  const std::uint64_t first = b.ring.front().id;
  if (after + 1 < first) {
    gapFirst = first;
    after = first - 1;
  }
  std::size_t i = static_cast<std::size_t>(after + 1 - first);
  std::size_t count = 0;
  const std::size_t start = out.size();
  for (; i < b.ring.size() && count < kEventBatch && out.size() - start < kBatchBytes; ++i) {
    const Event& e = b.ring[i];
    after = e.id;
    if (s.sub.wanted && !s.sub.wanted(e)) continue;
    out += e.text;
    ++count;
  }
}

// Sends what is new for the reader. Under s.sendMu. With wait false (a
// publishing thread) nothing blocks: bytes the socket does not take now,
// and anything after them, are left to the reader's thread. False once the
// stream has ended or failed.
bool pump(Bus& b, Subscriber& s, bool wait) {
  if (s.reply == nullptr || s.reply->failed()) return false;
  if (!s.unsent.empty()) {
    if (!wait) return true;
    if (!s.reply->sendFramed(s.unsent, true)) return false;
    s.unsent.clear();
    s.lastSend = std::chrono::steady_clock::now();
  }
  std::string events;
  std::uint64_t gapAfter = 0;
  std::uint64_t gapFirst = 0;
  {
    std::lock_guard lk(b.mu);
    gapAfter = s.sub.after;
    collectLocked(b, s, events, gapFirst);
    s.sentUpTo = s.sub.after;
  }
  if (gapFirst != 0) {
    // Outside the bus's lock: the reader's own account of what it missed
    // may look at state that is published from under other locks.
    events.insert(0, s.sub.missed ? s.sub.missed(gapAfter, gapFirst) : resetText(gapFirst));
  }
  if (events.empty()) return true;
  std::string frame;
  frame.reserve(events.size() + 16);
  Reply::appendChunk(frame, events);
  const std::optional<std::size_t> sent = s.reply->sendFramed(frame, wait);
  // What a publishing thread cannot finish is the reader's thread's.
  auto callReaderThread = [&] {
    std::lock_guard lk(b.mu);
    s.needsThread = true;
    s.wake.notify_one();
  };
  if (!sent) {
    if (!wait) callReaderThread();
    return false;
  }
  s.lastSend = std::chrono::steady_clock::now();
  if (*sent < frame.size()) {
    s.unsent.assign(frame, *sent);
    callReaderThread();
  }
  return true;
}

// After an event: each reader that no other thread is sending to gets what
// is new from this thread. A thread that finds a reader busy leaves its
// events to the one sending, which looks again once it is done.
void feedSubscribers(Bus& b, const std::vector<SubscriberPtr>& subs) {
  for (const SubscriberPtr& s : subs) {
    for (;;) {
      std::unique_lock send(s->sendMu, std::try_to_lock);
      if (!send.owns_lock()) break;
      if (!pump(b, *s, false) || !s->unsent.empty()) break;
      send.unlock();
      // Events published while this thread was sending found it busy.
      std::lock_guard lk(b.mu);
      if (b.lastId <= s->sentUpTo) break;
    }
  }
}

}  // namespace

std::uint64_t publish(std::string_view kind, std::string_view data, std::uint64_t tag) {
  // Framed before the lock but for the id, which only the lock can give.
  std::string tail;
  tail.reserve(kind.size() + data.size() + 18);
  tail += "\nevent: ";
  tail += kind;
  tail += "\ndata: ";
  tail += data;
  tail += "\n\n";
  Bus& b = bus();
  std::vector<SubscriberPtr> subs;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(b.mu);
    id = ++b.lastId;
    Event& e = b.ring.emplace_back();
    e.id = id;
    e.tag = tag;
    e.kind = kind;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
    e.text.reserve(4 + static_cast<std::size_t>(end - digits) + tail.size());
    e.text += "id: ";
    e.text.append(digits, end);
    e.text += tail;
    b.ringBytes += e.text.size();
    while (b.ring.size() > kRingEvents || (b.ringBytes > kRingBytes && b.ring.size() > 1)) {
      b.ringBytes -= b.ring.front().text.size();
      b.ring.pop_front();
    }
    // Nobody reading: no copy, no wake-up, no system call.
    if (!b.subscribers.empty()) subs = b.subscribers;
  }
  if (!subs.empty()) feedSubscribers(b, subs);
  return id;
}

std::uint64_t publish(std::string_view kind, std::string_view data) { return publish(kind, data, 0); }

std::uint64_t lastId() {
  Bus& b = bus();
  std::lock_guard lk(b.mu);
  return b.lastId;
}

std::uint64_t resumePoint(std::optional<std::uint64_t> lastEventId) {
  const std::uint64_t newest = lastId();
  // A number this process never gave (from the future) counts as none.
  return lastEventId && *lastEventId <= newest ? *lastEventId : newest;
}

std::optional<std::uint64_t> parseEventId(std::string_view text) {
  text = trimUnicodeSpace(text);
  std::uint64_t v = 0;
  if (text.empty() || text.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

void follow(Reply& reply, Subscription subscription) {
  Bus& b = bus();
  auto s = std::make_shared<Subscriber>();
  s->reply = &reply;
  s->sub = std::move(subscription);
  s->sentUpTo = s->sub.after;
  s->lastSend = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(b.mu);
    b.subscribers.push_back(s);
  }
  for (;;) {
    std::chrono::steady_clock::time_point keepAliveAt;
    {
      std::lock_guard send(s->sendMu);
      if (!pump(b, *s, true)) break;
      if (std::chrono::steady_clock::now() - s->lastSend >= kKeepAlive) {
        std::string frame;
        Reply::appendChunk(frame, ": keep-alive\n\n");
        // A failed write means the client went away: the stream ends.
        if (!reply.sendFramed(frame, true)) break;
        s->lastSend = std::chrono::steady_clock::now();
      }
      keepAliveAt = s->lastSend + kKeepAlive;
    }
    // Sleeps until needed: events that found this reader busy (seen here at
    // once), bytes the socket did not take, or the keep-alive.
    std::unique_lock lk(b.mu);
    s->wake.wait_until(lk, keepAliveAt, [&] { return s->needsThread || b.lastId > s->sentUpTo; });
    s->needsThread = false;
  }
  {
    std::lock_guard lk(b.mu);
    std::erase(b.subscribers, s);
  }
  // A thread still sending for this reader is done before the reply goes.
  std::lock_guard send(s->sendMu);
  s->reply = nullptr;
}

}  // namespace events

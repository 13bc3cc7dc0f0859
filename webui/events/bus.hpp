#pragma once
// The event bus: everything that happens in the panel is published here
// once, as an event with a kind ("line", "board", "audit", ...), an id that
// increases across all kinds for the life of the process, and a payload of
// compact JSON. Readers of the bus (event-stream replies, the run and deploy
// replies) subscribe to it; publishers never learn who reads.
//
// The newest events stay in a ring bounded in count and bytes, so a reader
// that reconnects with the id of the last event it had resumes without loss
// while the ring still holds what came after it. A reader that falls out of
// the ring is told so (see Subscription::missed) and never holds up the
// publisher or other readers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/reply.hpp"

namespace events {

inline constexpr std::size_t kRingEvents = 16384;
inline constexpr std::size_t kRingBytes = 4u << 20;

// Publishes one event and returns its id. `data` is one compact JSON value.
std::uint64_t publish(std::string_view kind, std::string_view data);
// The same, with a number that filtered readers may pick by (a job's id);
// it is not sent.
std::uint64_t publish(std::string_view kind, std::string_view data, std::uint64_t tag);

struct Event {
  std::uint64_t id = 0;
  std::uint64_t tag = 0;
  std::string kind;
  std::string text;  // as sent: "id: <id>\nevent: <kind>\ndata: <data>\n\n"
};

// The id of the newest event published (ids begin above every id an earlier
// run of the process can have given, so a stale Last-Event-ID never skips).
std::uint64_t lastId();
// The id a reader resumes after: `lastEventId` when this process could have
// given it, otherwise the newest (a fresh reader gets what comes next).
std::uint64_t resumePoint(std::optional<std::uint64_t> lastEventId);
// A Last-Event-ID header's number, if it holds one.
std::optional<std::uint64_t> parseEventId(std::string_view text);

struct Subscription {
  std::uint64_t after = 0;  // every event up to this id counts as delivered
  // Which events this reader gets; all when empty. Called under the bus's
  // lock: it must not publish or take other locks.
  std::function<bool(const Event&)> wanted;
  // What to send in place of the events with ids in (after, firstHeld) that
  // the ring no longer holds. Without it the reader gets one "reset" event
  // naming the oldest id it can still have.
  std::function<std::string(std::uint64_t after, std::uint64_t firstHeld)> missed;
};

// Follows the bus on a flushed (chunked) event-stream reply until the client
// goes away: events as they come, in order, and a keep-alive comment after
// 15 s without any. Other threads (the publishers) send on the reply too
// while this runs; it is the caller's again when this returns.
void follow(Reply& reply, Subscription subscription);

}  // namespace events

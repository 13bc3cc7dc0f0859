#include "events/endpoints.hpp"

#include "events/bus.hpp"

namespace events {

std::optional<std::uint64_t> lastEventId(const Request& request) {
  if (!request.headers.has("Last-Event-ID")) return std::nullopt;
  return parseEventId(request.headers.get("Last-Event-ID"));
}

bool beginStream(Reply& reply) {
  Headers& headers = reply.headers();
  headers.set("Content-Type", "text/event-stream");
  headers.set("Cache-Control", "no-cache");
  return reply.write("retry: 2000\n\n") && reply.flush();
}

}  // namespace events

void eventsHandler(Reply& reply, const Request& request) {
  // The cursor is fixed before the first byte goes out, so nothing published
  // while the head is sent is missed.
  events::Subscription sub;
  sub.after = events::resumePoint(events::lastEventId(request));
  if (!events::beginStream(reply)) return;
  events::follow(reply, std::move(sub));
}

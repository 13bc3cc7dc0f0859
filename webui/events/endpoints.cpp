#include "events/endpoints.hpp"

#include "events/bus.hpp"

void eventsHandler(Reply& reply, const Request& request) {
  std::optional<std::uint64_t> lastId;
  if (request.headers.has("Last-Event-ID")) lastId = events::parseEventId(request.headers.get("Last-Event-ID"));
  Headers& headers = reply.headers();
  headers.set("Content-Type", "text/event-stream");
  headers.set("Cache-Control", "no-cache");
  // The cursor is fixed before the first byte goes out, so nothing published
  // while the head is sent is missed.
  events::Subscription sub;
  sub.after = events::resumePoint(lastId);
  if (!reply.write("retry: 2000\n\n") || !reply.flush()) return;
  events::follow(reply, std::move(sub));
}

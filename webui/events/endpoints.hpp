#pragma once
#include <cstdint>
#include <optional>

#include "server/reply.hpp"
#include "server/request.hpp"

// GET /api/events: every event of the bus as one event stream, resumed
// after the request's Last-Event-ID while the ring still holds what followed.
void eventsHandler(Reply& reply, const Request& request);

namespace events {

// The request's Last-Event-ID, if it carries one that is a number.
std::optional<std::uint64_t> lastEventId(const Request& request);

// Sends an event stream's head and its reconnect delay; false when the
// client has gone.
bool beginStream(Reply& reply);

}  // namespace events

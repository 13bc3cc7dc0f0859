#pragma once
#include "server/reply.hpp"
#include "server/request.hpp"

// GET /api/events: every event of the bus as one event stream, resumed
// after the request's Last-Event-ID while the ring still holds what followed.
void eventsHandler(Reply& reply, const Request& request);

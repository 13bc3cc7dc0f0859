#pragma once
// The event bus: everything that happens in the panel is published here
// once, as an event with a kind ("line", "board", "audit", ...), an id that
// increases across all kinds for the life of the process, and a payload of
// compact JSON. Readers of the bus (event-stream replies, the run and deploy
// replies) subscribe to it; publishers never learn who reads.
#include <cstdint>
#include <string_view>

namespace events {

// Publishes one event and returns its id. `data` is one compact JSON value.
std::uint64_t publish(std::string_view kind, std::string_view data);

}  // namespace events

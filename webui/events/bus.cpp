#include "events/bus.hpp"

#include <atomic>

namespace events {

namespace {
std::atomic<std::uint64_t> lastId{0};
}  // namespace

std::uint64_t publish(std::string_view, std::string_view) { return ++lastId; }

}  // namespace events

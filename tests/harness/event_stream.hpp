#pragma once
// A reader of the server's event streams (/api/events, /api/jobs/events):
// one connection, events parsed as they arrive, data read as JSON.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "harness/client.hpp"

namespace harness {

struct Event {
  std::uint64_t id = 0;  // 0: none given
  std::string type;
  json::Value data;
};

// The bytes of a JSON POST of body to target, for a raw Connection.
std::string postRequest(std::string_view target, std::string_view body);
// The body of POST /api/run for a command given as a JSON array.
std::string runBody(const std::string& cmdJson);

class EventStream {
 public:
  // GETs path, resuming after lastEventId when one is given. readHead false
  // leaves the reply's head unread (for a reader that stalls from the start).
  explicit EventStream(std::string_view path, std::optional<std::uint64_t> lastEventId = std::nullopt,
                       bool readHead = true);
  void readHeadNow();
  // The next event that carries data; nullopt on time-out or end.
  std::optional<Event> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Events up to and including the first for which stop says true, or up to
  // a time-out.
  std::vector<Event> until(const std::function<bool(const Event&)>& stop);
  // Events up to and including the first of `type`.
  std::vector<Event> until(std::string_view type);

  Response head;

 private:
  Connection conn_;
  std::string buf_;
};

}  // namespace harness

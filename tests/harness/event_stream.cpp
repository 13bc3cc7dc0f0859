/*
 * Reads a chunked event-stream reply as parsed events. The constructor sends the GET and normally
 * reads the head, next() collects chunk data in buf_ and cuts one block at a time from it, and
 * both until() overloads loop over next(). The head must be read, by the constructor or
 * readHeadNow(), before next() is called.
 */
#include "harness/event_stream.hpp"

#include <gtest/gtest.h>

namespace harness {

std::string postRequest(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: localhost:3334\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string runBody(const std::string& cmdJson) { return R"({"cmd":)" + cmdJson + "}"; }

EventStream::EventStream(std::string_view path, std::optional<std::uint64_t> lastEventId, bool readHead) {
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost:3334\r\n";
  if (lastEventId) req += "Last-Event-ID: " + std::to_string(*lastEventId) + "\r\n";
  conn_.send(req + "\r\n");
  if (readHead) head = conn_.readHead();
}

void EventStream::readHeadNow() { head = conn_.readHead(); }

std::optional<Event> EventStream::next(std::chrono::milliseconds timeout) {
  // An event may span several chunks and a chunk may hold several events, so what is left in buf_
  // serves later calls. The timeout applies to each chunk read, not to the whole call.
  for (;;) {
    const std::size_t end = buf_.find("\n\n");
    if (end == std::string::npos) {
      std::optional<std::string> chunk = conn_.readChunk(timeout);
      if (!chunk) return std::nullopt;
      buf_ += *chunk;
      continue;
    }
    const std::string block = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    Event e;
    bool hasData = false;
    std::size_t pos = 0;
    // For "id: 7\ndata: {}" the first line ends at 5 and pos becomes 6; the second finds no
    // newline, so nl is the size, 14, and pos 15 ends the loop.
    while (pos <= block.size()) {
      std::size_t nl = block.find('\n', pos);
      if (nl == std::string::npos) nl = block.size();
      const std::string_view line = std::string_view(block).substr(pos, nl - pos);
      pos = nl + 1;
      if (line.starts_with("id: ")) e.id = std::stoull(std::string(line.substr(4)));
      if (line.starts_with("event: ")) e.type = line.substr(7);
      if (line.starts_with("data: ")) {
        Result<json::Value> v = json::parseDocument(line.substr(6));
        EXPECT_TRUE(v.ok()) << line;
        if (v.ok()) e.data = *v;
        hasData = true;
      }
    }
    // A block without a data line is dropped along with its id. Data that does not parse fails the
    // test, but the event is still returned with a default value.
    if (hasData) return e;
  }
}

// On a time-out or end of stream this returns what arrived so far, so the last event need not
// satisfy stop.
std::vector<Event> EventStream::until(const std::function<bool(const Event&)>& stop) {
  std::vector<Event> out;
  while (std::optional<Event> e = next()) {
    out.push_back(*e);
    if (stop(*e)) break;
  }
  return out;
}

std::vector<Event> EventStream::until(std::string_view type) {
  return until([type](const Event& e) { return e.type == type; });
}

}  // namespace harness

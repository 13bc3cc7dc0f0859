// Black-box tests of the one event stream, /api/events: resuming by
// Last-Event-ID inside the ring and past its end, and readers that stop
// reading. Real children (small ./vantrel scripts), real HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "harness/harness.hpp"

namespace {

using namespace std::chrono_literals;
using harness::Connection;
using harness::Response;

struct Event {
  std::uint64_t id = 0;  // 0: none given
  std::string type;
  json::Value data;
};

int member(const json::Value& o, const char* key) {
  if (!o.isObject()) return -1;
  auto it = o.asObject().find(key);
  return it != o.asObject().end() && it->second.isNumber() ? static_cast<int>(it->second.asNumber()) : -1;
}

std::string runBody(const std::string& cmdJson) { return R"({"cmd":)" + cmdJson + "}"; }

std::string postRequest(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost:3334\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class EventsClient {
 public:
  explicit EventsClient(std::optional<std::uint64_t> lastEventId = std::nullopt, bool readHead = true) {
    std::string req = "GET /api/events HTTP/1.1\r\nHost: localhost:3334\r\n";
    if (lastEventId) req += "Last-Event-ID: " + std::to_string(*lastEventId) + "\r\n";
    conn_.send(req + "\r\n");
    if (readHead) head = conn_.readHead();
  }
  void readHeadNow() { head = conn_.readHead(); }
  std::optional<Event> next(std::chrono::milliseconds timeout = 20s) {
    for (;;) {
      const std::size_t end = buf_.find("\n\n");
      if (end != std::string::npos) {
        const std::string block = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        Event e;
        bool hasData = false;
        std::size_t pos = 0;
        while (pos <= block.size()) {
          std::size_t nl = block.find('\n', pos);
          if (nl == std::string::npos) nl = block.size();
          const std::string line = block.substr(pos, nl - pos);
          pos = nl + 1;
          if (line.starts_with("id: ")) e.id = std::stoull(line.substr(4));
          if (line.starts_with("event: ")) e.type = line.substr(7);
          if (line.starts_with("data: ")) {
            Result<json::Value> v = json::parseDocument(line.substr(6));
            EXPECT_TRUE(v.ok()) << line;
            if (v.ok()) e.data = *v;
            hasData = true;
          }
        }
        if (hasData) return e;
        continue;
      }
      std::optional<std::string> chunk = conn_.readChunk(timeout);
      if (!chunk) return std::nullopt;
      buf_ += *chunk;
    }
  }
  // Events up to and including the first of `type`.
  std::vector<Event> until(std::string_view type) {
    std::vector<Event> out;
    while (std::optional<Event> e = next()) {
      out.push_back(*e);
      if (e->type == type) break;
    }
    return out;
  }

  Response head;

 private:
  Connection conn_;
  std::string buf_;
};

class EventsTest : public ::testing::Test {
 protected:
  void vantrel(std::string_view script) { project_.write("vantrel", "#!/bin/sh\n" + std::string(script), 0755); }
  void SetUp() override { server_.emplace(project_); }

  harness::Project project_;
  std::optional<harness::Server> server_;
};

// More lines than the ring holds go by while nobody reads. A reader that
// resumes from before them is told where the ring begins and gets every
// event from there, once and in order; one that resumes inside the ring
// gets exactly what followed its event.
TEST_F(EventsTest, LastEventIdResumesAcrossARingWrap) {
  constexpr int kTotal = 30000;
  vantrel("seq 1 100\nwhile [ ! -e go ]; do sleep 0.02; done\nseq 101 " + std::to_string(kTotal) + "\n");
  std::uint64_t before = 0;
  {
    EventsClient first;
    ASSERT_EQ(first.head.status, 200);
    EXPECT_EQ(first.head.header("Content-Type"), "text/event-stream");
    Connection run;
    run.send(postRequest("/api/run", runBody(R"(["./vantrel"])")));
    for (std::optional<Event> e; (e = first.next());) {
      if (e->type == "line" && member(e->data, "n") == 100) {
        before = e->id;
        break;
      }
    }
    ASSERT_NE(before, 0u);
  }  // both gone: the run goes on without a reader
  project_.write("go", "");
  ASSERT_TRUE(harness::waitFor([] { return harness::get("/api/jobs").body.find(R"("state":"ended")") != std::string::npos; }, 30s));

  EventsClient wrapped(before);
  const std::vector<Event> got = wrapped.until("end");
  ASSERT_GE(got.size(), 2u);
  ASSERT_EQ(got[0].type, "reset");
  const json::Value& firstHeld = got[0].data.asObject().at("first");
  ASSERT_TRUE(firstHeld.isNumber());
  const auto first = static_cast<std::uint64_t>(firstHeld.asNumber());
  EXPECT_GT(first, before + 1);
  EXPECT_EQ(got.back().type, "end");
  EXPECT_EQ(member(got.back().data, "lines"), kTotal);
  // The ring's whole span, no gap and no repeat, lines in order to the last.
  ASSERT_EQ(got[1].id, first);
  int n = member(got[1].data, "n");
  EXPECT_GT(n, 100);
  for (std::size_t i = 1; i < got.size(); ++i) {
    ASSERT_EQ(got[i].id, first + (i - 1));
    if (got[i].type == "line") {
      ASSERT_EQ(member(got[i].data, "n"), n++);
    }
  }
  EXPECT_EQ(n, kTotal + 1);
  EXPECT_LE(got.size() - 1, 16384u);

  const std::size_t mid = got.size() / 2;
  EventsClient inside(got[mid].id);
  const std::vector<Event> rest = inside.until("end");
  ASSERT_EQ(rest.size(), got.size() - mid - 1);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    ASSERT_EQ(rest[i].id, got[mid + 1 + i].id);
    ASSERT_EQ(json::write(rest[i].data), json::write(got[mid + 1 + i].data));
  }
}

// Readers of /api/events that stop reading, one before its reply's head:
// the run's own reply still gets every line at once, and a stalled reader
// that reads again learns that it fell behind and gets the rest.
TEST_F(EventsTest, AStalledReaderNeverDelaysARun) {
  constexpr int kLines = 200000;
  vantrel("seq 1 " + std::to_string(kLines) + "\n");
  EventsClient stalled;
  EventsClient neverRead(std::nullopt, false);
  auto run = std::async(std::launch::async, [] { return harness::post("/api/run", runBody(R"(["./vantrel"])")); });
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the run waited for a reader";
  const Response r = run.get();
  const std::vector<std::string> lines = harness::events(r.body);
  ASSERT_EQ(lines.size(), kLines + 2u);
  EXPECT_EQ(lines[kLines], std::to_string(kLines));
  EXPECT_EQ(lines.back(), "Process finished successfully");

  const std::vector<Event> got = stalled.until("end");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().type, "end");
  bool reset = false;
  for (const Event& e : got) reset = reset || e.type == "reset";
  EXPECT_TRUE(reset) << "a reader " << kLines << " lines behind is past the ring";
  neverRead.readHeadNow();
  EXPECT_EQ(neverRead.head.status, 200);
}

}  // namespace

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
#include "harness/event_stream.hpp"
#include "harness/harness.hpp"

namespace {

using namespace std::chrono_literals;
using harness::Connection;
using harness::Response;

using harness::Event;
using harness::postRequest;
using harness::runBody;

int member(const json::Value& o, const char* key) {
  if (!o.isObject()) return -1;
  auto it = o.asObject().find(key);
  return it != o.asObject().end() && it->second.isNumber() ? static_cast<int>(it->second.asNumber()) : -1;
}

struct EventsClient : harness::EventStream {
  explicit EventsClient(std::optional<std::uint64_t> lastEventId = std::nullopt, bool readHead = true)
      : EventStream("/api/events", lastEventId, readHead) {}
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

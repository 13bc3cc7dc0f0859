/*
 * Probes the board list periodically on a detached thread. Each cycle reads the file into a
 * snapshot, probes the boards that have both host and user, and hands the snapshot to mergeBack,
 * which applies the results to the list as the file holds it by then, so edits made during the
 * probes survive. Every probe also goes to the history and the event publisher, if set, as soon as
 * it ends. The running and the last finished cycle are recorded under cycleMutex, where the status
 * endpoint reads them.
 */
#include "fleet/monitor.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utc_time.hpp"
#include "events/bus.hpp"
#include "fleet/board_history.hpp"
#include "fleet/devices.hpp"
#include "fleet/merge.hpp"
#include "fleet/probe.hpp"
#include "fleet/ticker.hpp"
#include "server/replies.hpp"

int monitorParallel = 1;

namespace {

constexpr std::chrono::seconds kPeriod{30};

// What the monitor thread last did, for GET /api/monitor.
std::mutex cycleMutex;
std::optional<CycleRecord> lastCycle;
// Empty while no cycle is running; guarded by cycleMutex, like lastCycle.
std::string runningSince;

// The entry must be an object. probeAll ensures this by passing on only entries with a non-empty
// host, which entryText gives for objects alone.
void storeResult(json::Value& entry, const BoardProbe& probe) {
  json::Object& object = entry.asObject();
  object["status"] = probe.result.status;
  object["tx_status"] = probe.result.txStatus;
  object["last_checked"] = probe.lastChecked;
}

// Probes the snapshot's boards, each result stored in its own entry; with
// parallel > 1 up to that many at once, in list order of starting. Returns
// the number of boards probed.
int probeAll(json::Value& snapshot, const CycleOptions& options) {
  if (!snapshot.isArray()) return 0;
  std::vector<json::Value*> boards;
  for (json::Value& entry : snapshot.asArray()) {
    if (!entryText(entry, "host").empty() && !entryText(entry, "user").empty()) boards.push_back(&entry);
  }
  const auto probeOne = [&](json::Value& entry) {
    const BoardProbe probe = timedProbe({entryText(entry, "host"), entryText(entry, "user")}, "monitor");
    storeResult(entry, probe);
    // With several workers these two calls run concurrently, so both the history and the publish
    // function must cope with calls from different threads.
    if (options.history) options.history->add(probe);
    if (options.publish) options.publish("board", boardEventData(probe));
  };
  // A parallel value below 1 counts as 1, and there are never more workers than boards: parallel 4
  // gives 4 workers for 8 boards and 2 for 2 boards.
  const std::size_t workers =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(options.parallel, 1)), boards.size());
  if (workers <= 1) {
    for (json::Value* entry : boards) probeOne(*entry);
    return static_cast<int>(boards.size());
  }
  // Each worker takes the next board not yet started; every entry is
  // written by exactly one of them, and the list itself does not change.
  // This thread is one of the workers, so a thread that cannot be started
  // only makes the cycle slower.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // fetch_add hands out each index once, so no two workers get the same board; a worker stops at
    // the first index past the end.
    for (std::size_t i; (i = next.fetch_add(1)) < boards.size();) probeOne(*boards[i]);
  };
  std::vector<std::thread> threads;
  // Reserving first keeps emplace_back from having to reallocate while threads are already
  // running.
  threads.reserve(workers - 1);
  try {
    while (threads.size() < workers - 1) threads.emplace_back(work);
  } catch (const std::system_error&) {
  }
  work();
  // The threads use this function's locals by reference, so they must all end before it returns.
  for (std::thread& t : threads) t.join();
  return static_cast<int>(boards.size());
}

int probeAndMerge(DeviceStore& store, const CycleOptions& options) {
  const auto contents = store.read();
  if (!contents) {
    // Having no list file yet is a normal state and is not logged; other read errors are.
    if (contents.error().code != ENOENT) {
      logLine("Background Monitor Error: could not read devices.json: " + contents.error().message);
    }
    return 0;
  }
  auto snapshot = parseDeviceList(*contents);
  if (!snapshot) {
    logLine("Background Monitor Error: json parse failed: " + snapshot.error().message);
    return 0;
  }
  const int probed = probeAll(*snapshot, options);
  // A list deleted or broken meanwhile drops this cycle's results quietly:
  // the next cycle starts from whatever the file then holds.
  const WriteBack back = store.mergeBack(*snapshot);
  if (failed(back.writeError)) {
    logLine("Background Monitor Error: could not write devices.json: " + back.writeError.message);
  }
  return probed;
}

std::string cycleEventData(std::string_view phase, const CycleRecord& cycle, int parallel, bool ended) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("phase");
  w.string(phase);
  w.key("started");
  w.string(cycle.started);
  w.key("parallel");
  w.number(parallel);
  // The board count and duration are known only when the cycle has ended, so the start event
  // leaves them out.
  if (ended) {
    w.key("boards");
    w.number(cycle.boards);
    w.key("seconds");
    w.number(cycle.seconds);
  }
  w.endObject();
  return out;
}

void publishEvent(std::string_view kind, std::string_view data) { events::publish(kind, data); }

CycleRecord processCycle() {
  const CycleOptions options{.parallel = monitorParallel, .publish = &publishEvent, .history = &boardHistory};
  {
    // The lock is held just for this assignment, not during the cycle, or the status endpoint
    // would wait until every probe was done.
    const std::lock_guard lock(cycleMutex);
    runningSince = utcTimestamp();
  }
  const CycleRecord cycle = monitorCycle(deviceStore, options);
  const std::lock_guard lock(cycleMutex);
  runningSince.clear();
  lastCycle = cycle;
  return cycle;
}

[[noreturn]] void monitorLoop() {
  processCycle();
  // Taken after the first cycle, so the ticks count from its end. The steady clock keeps them
  // unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  long long consumed = 0;
  for (;;) {
    const auto ended = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_until(start + nextCycleStart(ended, kPeriod, consumed));
    processCycle();
  }
}

}  // namespace

std::optional<int> parseMonitorParallel(std::string_view text) {
  int n = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, n);
  // Checking stop against end refuses trailing text such as "4x". from_chars itself refuses a
  // leading space or plus sign and reports overflow through ec.
  if (text.empty() || ec != std::errc{} || stop != end || n < 1 || n > kMaxMonitorParallel)
    return std::nullopt;
  return n;
}

CycleRecord monitorCycle(DeviceStore& store, const CycleOptions& options) {
  CycleRecord cycle{.started = utcTimestamp()};
  if (options.publish) options.publish("cycle", cycleEventData("start", cycle, options.parallel, false));
  const auto start = std::chrono::steady_clock::now();
  // An unreadable list yields 0 boards here, and the end event is still published, so each start
  // has its end.
  cycle.boards = probeAndMerge(store, options);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  cycle.seconds = roundedSeconds(took.count());
  if (options.publish) options.publish("cycle", cycleEventData("end", cycle, options.parallel, true));
  return cycle;
}

void startDeviceMonitor() { std::thread(monitorLoop).detach(); }

void monitorHandler(Reply& reply, const Request&) {
  json::Object out{{"parallel", monitorParallel}, {"period_seconds", static_cast<int>(kPeriod.count())}};
  // processCycle clears runningSince and sets lastCycle in one hold of this lock, so the reply
  // cannot show a finished cycle as still running.
  const std::lock_guard lock(cycleMutex);
  out["last_cycle"] = nullptr;
  if (lastCycle) {
    out["last_cycle"] = json::Object{
        {"started", lastCycle->started}, {"seconds", lastCycle->seconds}, {"boards", lastCycle->boards}};
  }
  out["running_since"] = runningSince.empty() ? json::Value(nullptr) : json::Value(runningSince);
  replyJSONText(reply, json::write(json::Value(std::move(out))));
}

/*
 * Runs one board probe, stamps it with its end time and duration, and turns the result into the
 * JSON record of an event. timedProbe fills the BoardProbe that boardEventData later serialises.
 */
#include "fleet/board_events.hpp"

#include <chrono>
#include <cmath>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utc_time.hpp"

std::string boardEventData(const BoardProbe& probe) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("host");
  w.string(probe.target.host);
  w.key("user");
  w.string(probe.target.user);
  w.key("status");
  w.string(probe.result.status);
  w.key("tx_status");
  w.string(probe.result.txStatus);
  w.key("last_checked");
  w.string(probe.lastChecked);
  w.key("time");
  w.string(probe.time);
  w.key("seconds");
  w.number(probe.seconds);
  w.key("source");
  w.string(probe.source);
  if (!probe.result.error.empty()) {
    w.key("error");
    w.string(probe.result.error);
  }
  w.endObject();
  return out;
}

double roundedSeconds(double seconds) { return std::round(seconds * 1000) / 1000; }

BoardProbe timedProbe(const RemoteTarget& target, std::string_view source) {
  // The steady clock keeps the duration right when the wall clock is set during a probe.
  const auto start = std::chrono::steady_clock::now();
  BoardProbe probe{.target = target, .result = probeBoard(target)};
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Taken per board, so each entry shows when its own probe ended.
  probe.lastChecked = localTimestamp();
  probe.time = utcTimestamp();
  // Rounds to milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
  probe.seconds = roundedSeconds(took.count());
  probe.source = source;
  return probe;
}

#pragma once
// What the fleet publishes on the bus: each probe as it ends ("board"), the
// monitor's cycles ("cycle"). Payloads are compact JSON records.
#include <functional>
#include <string>
#include <string_view>

#include "fleet/probe.hpp"
#include "fleet/remote_target.hpp"

// Where fleet events go: events::publish in the server, a recorder in tests.
using FleetPublish = std::function<void(std::string_view kind, std::string_view data)>;

// One ended probe. lastChecked is the local time stamp that devices.json
// gets; seconds, how long the probe took. source: "monitor" or "check".
struct BoardProbe {
  RemoteTarget target;
  ProbeResult result;
  std::string lastChecked;
  std::string time;  // UTC, as utcTimestamp
  double seconds = 0;
  std::string_view source;
};

// {"host","user","status","tx_status","last_checked","time","seconds","source"}
// and "error" when the probe failed.
std::string boardEventData(const BoardProbe& probe);

// Runs probeBoard and times it.
BoardProbe timedProbe(const RemoteTarget& target, std::string_view source);

// Seconds rounded to milliseconds, as events and replies carry them.
double roundedSeconds(double seconds);

/*
 * Builds the bus subscription for one reader of the job stream and hands it to events::follow. An
 * id above the newest one, say 900 when the bus is at 40, is treated like no id at all.
 */
#include "jobs/job_events.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "events/bus.hpp"
#include "jobs/registry.hpp"

namespace {

bool jobKind(const events::Event& e) { return e.kind == "line" || e.kind == "start" || e.kind == "end"; }

}  // namespace

void followJobEvents(Reply& reply, std::optional<std::uint64_t> lastEventId) {
  events::Subscription sub;
  sub.missed = [](std::uint64_t after, std::uint64_t firstHeld) { return jobEventsBetween(after, firstHeld); };
  const std::uint64_t newest = events::lastId();
  if (lastEventId && *lastEventId <= newest) {
    sub.after = *lastEventId;
    sub.wanted = jobKind;
  } else {
    // From the first event: whatever the ring no longer holds comes from
    // the registry's starts and ends.
    sub.after = 0;
    // Read after newest: a job that starts in between has only lines numbered above newest, which
    // pass without being in this list.
    auto running = std::make_shared<std::vector<int>>(runningJobIds());
    sub.wanted = [running, newest](const events::Event& e) {
      if (!jobKind(e)) return false;
      if (e.kind != "line" || e.id > newest) return true;
      return std::find(running->begin(), running->end(), static_cast<int>(e.tag)) != running->end();
    };
  }
  events::follow(reply, std::move(sub));
}

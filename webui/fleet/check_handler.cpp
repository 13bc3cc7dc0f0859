/*
 * Probes one board while the request waits, then passes the same result on three ways: to the
 * history, to the event subscribers and into the JSON reply.
 */
#include "base/json.hpp"
#include "events/bus.hpp"
#include "fleet/board_events.hpp"
#include "fleet/board_history.hpp"
#include "fleet/endpoints.hpp"
#include "fleet/probe.hpp"
#include "fleet/remote_target.hpp"
#include "server/replies.hpp"

void checkDeviceHandler(Reply& reply, const Request& request) {
  auto target = acceptRemoteTarget(reply, request);
  // Nothing is sent from here without a target; the reply is left to acceptRemoteTarget.
  if (!target) return;
  const BoardProbe probe = timedProbe(*target, "check");
  const ProbeResult& result = probe.result;
  boardHistory.add(probe);
  // Every open view learns what this check found, not only the one that asked.
  events::publish("board", boardEventData(probe));
  json::Object object{{"status", result.status}, {"tx_status", result.txStatus}};
  if (!result.error.empty()) object.emplace("error", result.error);
  replyJSON(reply, object);
}

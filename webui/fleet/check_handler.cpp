#include "base/json.hpp"
#include "fleet/endpoints.hpp"
#include "fleet/probe.hpp"
#include "fleet/remote_target.hpp"
#include "server/replies.hpp"

void checkDeviceHandler(Reply& reply, const Request& request) {
  auto target = acceptRemoteTarget(reply, request);
  if (!target) return;
  const ProbeResult result = probeBoard(*target);
  json::Object object{{"status", result.status}, {"tx_status", result.txStatus}};
  if (!result.error.empty()) object.emplace("error", result.error);
  replyJSON(reply, object);
}

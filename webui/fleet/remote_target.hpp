#pragma once
// The board address that check, kill and reboot take as their request body.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "server/reply.hpp"
#include "server/request.hpp"

struct RemoteTarget {
  std::string host;
  std::string user;
};

// Reads the first JSON value of body as {"host", "user"}: keys matched
// exactly or without regard to case, null or a missing key leaves a field
// empty, any other non-text value is an error.
Result<RemoteTarget> decodeRemoteTarget(std::string_view body);

// "user@host", the ssh destination.
std::string sshDestination(const RemoteTarget& target);

// The common start of the check, kill and reboot handlers: POST only, the
// body decoded, host and user both given. On any failure the error reply is
// written and nullopt returned.
std::optional<RemoteTarget> acceptRemoteTarget(Reply& reply, const Request& request);

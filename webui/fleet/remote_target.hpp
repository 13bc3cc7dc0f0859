#pragma once
// The board address that check, kill and reboot take as their request body.
#include <chrono>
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

// Every ssh run for a board (probe, interrupt, reboot) is killed when it
// still runs after this: a board that accepts the connection and then stops
// answering must not hold a request, or the monitor, for ever.
constexpr std::chrono::seconds kBoardSshLimit{30};

// "user@host", the ssh destination.
std::string sshDestination(const RemoteTarget& target);

// The common start of the check, kill and reboot handlers: POST only, the
// body decoded, host and user both given. On any failure the error reply is
// written and nullopt returned.
std::optional<RemoteTarget> acceptRemoteTarget(Reply& reply, const Request& request);

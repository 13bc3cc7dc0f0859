#pragma once
// The board address that check, kill and reboot take as their request body.
#include <cstddef>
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

// Reads at most limit bytes of the body; tooLarge tells that there was more
// (left unread), so a client cannot make a handler hold an endless body.
Result<std::string> readBodyUpTo(const Request& request, std::size_t limit, bool& tooLarge);

// The common start of the check, kill and reboot handlers: POST only, the
// body decoded, host and user both given. On any failure the error reply is
// written and nullopt returned.
std::optional<RemoteTarget> acceptRemoteTarget(Reply& reply, const Request& request);

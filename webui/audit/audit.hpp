#pragma once
// The audit trail: one entry for every request that tries to change state,
// whether it succeeds, fails or is refused, with who asked and from where.
#include <string_view>

#include "base/json.hpp"
#include "server/request.hpp"

namespace audit {

enum class Outcome { Ok, Failed, Refused };

// Appends one entry for `request` and publishes it as an "audit" event.
// `details` holds the action's own fields ("host", "job", ...). Never fails
// the caller: a trail that cannot be written is reported in the log.
void record(const Request& request, std::string_view action, Outcome outcome, json::Object details = {});

}  // namespace audit

#pragma once
// The audit trail: one entry for every request that tries to change state,
// whether it succeeds, fails or is refused, with who asked and from where.
#include <optional>
#include <string>
#include <string_view>

#include "audit/trail.hpp"
#include "base/json.hpp"
#include "server/reply.hpp"
#include "server/request.hpp"

namespace audit {

enum class Outcome { Ok, Failed, Refused };

// Appends one entry for `request` and publishes it as an "audit" event.
// `details` holds the action's own fields ("host", "job", ...). Never fails
// the caller: a trail that cannot be written is reported in the log.
void record(const Request& request, std::string_view action, Outcome outcome, json::Object details = {});

// record() with the outcome read from the reply a handler has written: ok
// for a 2xx status (or none yet, which means 200), failed otherwise, the
// status then added as "status".
void recordReply(const Request& request, std::string_view action, const Reply& reply,
                 json::Object details = {});

// For a guard that refused a request before any route ran: records the
// action the request would have been, outcome refused, with reason. A
// request that would not have changed anything leaves no entry.
void recordRefused(const Request& request, std::string_view reason);

// The action a request names by its method and path ("kill" for POST
// /api/kill, "session-delete" for DELETE /api/sessions/<name>, ...); empty
// when it changes nothing.
std::string_view actionFor(const Request& request);

// Who a session is in the trail: a short hash of its token, from which the
// token cannot be found.
std::string sessionTag(std::string_view token);

// Start-up: opens the trail file of the project root and learns its last
// id. passwordSet: whether requests carry sessions at all ("who" is "open"
// when they do not).
void openAuditTrail(bool passwordSet, std::string path = "audit.log");

// The process's trail, newest first (an empty page before start-up opened it).
Page readTrail(std::optional<std::uint64_t> before, std::size_t limit);
// Every stored line of the process's trail, newest first, until visit
// returns false (see Trail::scan).
void scanTrail(const std::function<bool(std::string_view line)>& visit);

// GET /api/audit?limit=N&before=ID: {"entries": [...], "next": ID or null},
// newest first.
void auditHandler(Reply& reply, const Request& request);

}  // namespace audit

/*
 * Turns requests into audit entries and holds the one Trail that the process writes them to and
 * reads them from. A handler's result arrives through recordReply and a guard's refusal through
 * recordRefused; both end in record, which builds the entry's fields and appends them. The trail
 * then hands the finished line to publishEntry for the event bus. openAuditTrail has to run first:
 * until then records are dropped and reads find nothing.
 */
#include "audit/audit.hpp"

#include <array>
#include <memory>
#include <utility>

#include "audit/trail.hpp"
#include "base/sha256.hpp"
#include "base/utc_time.hpp"
#include "events/bus.hpp"
#include "server/client_address.hpp"

namespace audit {

namespace {

// Set once by start-up, before any request; read without a lock afterwards.
std::unique_ptr<Trail> processTrail;
bool sessionsExist = false;

// The members every entry has, in this order, before the action's own.
constexpr std::array<std::string_view, 6> kFixed = {"id", "time", "action", "outcome", "address", "who"};

// The return after the switch covers a value outside the enum, which counts as failed.
std::string_view outcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok:
      return "ok";
    case Outcome::Failed:
      return "failed";
    case Outcome::Refused:
      return "refused";
  }
  return "failed";
}

// A missing and an empty cookie are both "anonymous". The token itself is never returned, only its
// tag.
std::string who(const Request& request) {
  if (!sessionsExist) return "open";
  const auto token = request.cookie("auth_token");
  if (!token || token->empty()) return "anonymous";
  return sessionTag(*token);
}

bool isFixed(std::string_view key) {
  for (std::string_view k : kFixed) {
    if (k == key) return true;
  }
  return false;
}

// Runs as the trail's sink while the trail's mutex is held, so nothing called from here may go
// back into the trail: the mutex is not recursive.
void publishEntry(std::string_view entry) { events::publish("audit", entry); }

}  // namespace

// Twelve hex digits keep 48 bits of the hash. The same token always gives the same tag, so the
// entries of one session can be matched.
std::string sessionTag(std::string_view token) { return sha256Hex(token).substr(0, 12); }

void openAuditTrail(bool passwordSet, std::string path) {
  sessionsExist = passwordSet;
  processTrail = std::make_unique<Trail>(std::move(path), TrailLimits{}, &publishEntry);
  processTrail->open();
}

Page readTrail(std::optional<std::uint64_t> before, std::size_t limit) {
  if (!processTrail) return {};
  return processTrail->read(before, limit);
}

void scanTrail(const std::function<bool(std::string_view line)>& visit) {
  if (processTrail) processTrail->scan(std::nullopt, visit);
}

// Writes no id or time: Trail::append replaces the opening brace with them, so
// {"action":"kill",...} is stored as {"id":7,"time":"...","action":"kill",...}.
void record(const Request& request, std::string_view action, Outcome outcome, json::Object details) {
  if (!processTrail) return;
  std::string fields;
  json::Writer w(fields);
  w.beginObject();
  w.key("action");
  w.string(action);
  w.key("outcome");
  w.string(outcomeText(outcome));
  w.key("address");
  w.string(clientAddress(request));
  w.key("who");
  w.string(who(request));
  for (const auto& [key, value] : details) {
    // A detail named like a fixed member is skipped, since it would put the same key into the
    // object twice.
    if (isFixed(key)) continue;
    w.key(key);
    w.value(value);
  }
  w.endObject();
  processTrail->append(fields, utcTimestamp());
}

void recordReply(const Request& request, std::string_view action, const Reply& reply, json::Object details) {
  const int status = reply.status();
  // Redirects fall outside the range too: a 302 is recorded as failed, with "status" 302.
  if (status == 0 || (status >= 200 && status < 300)) {
    record(request, action, Outcome::Ok, std::move(details));
    return;
  }
  details["status"] = status;
  record(request, action, Outcome::Failed, std::move(details));
}

void recordRefused(const Request& request, std::string_view reason) {
  const std::string_view action = actionFor(request);
  // A refused GET, for example, has no action and ends here.
  if (action.empty()) return;
  record(request, action, Outcome::Refused, json::Object{{"reason", std::string(reason)}});
}

// The returned views point at string literals, so they stay valid after the request is gone.
std::string_view actionFor(const Request& request) {
  const std::string& m = request.method;
  const std::string& p = request.path;
  if (m == "DELETE") return p.starts_with("/api/sessions/") ? "session-delete" : "";
  if (m != "POST") return "";
  struct Exact {
    std::string_view path;
    std::string_view action;
  };
  static constexpr Exact kExact[] = {
      {"/api/login", "login"},          {"/api/logout", "logout"},
      {"/api/config", "config-save"},   {"/api/run", "run"},
      {"/api/deploy", "deploy"},        {"/api/kill", "kill"},
      {"/api/devices", "devices-save"}, {"/api/devices/reboot", "reboot"},
      {"/api/tx/upload", "upload"},     {"/api/data/delete_all", "data-delete-all"},
  };
  for (const Exact& e : kExact) {
    if (p == e.path) return e.action;
  }
  if (p.starts_with("/api/jobs/") && p.ends_with("/stop")) return "stop";
  if (p.starts_with("/api/config/history/") && p.ends_with("/restore")) return "config-restore";
  return "";
}

}  // namespace audit

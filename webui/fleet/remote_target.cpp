/*
 * Turns a request body into the board address that the ssh runs use. acceptRemoteTarget reads the
 * body through readRecord with decodeRemoteTarget as the decoder, then refuses an address with an
 * empty part. The decoder itself lets empty fields through, so code that calls it directly must
 * check them.
 */
#include "fleet/remote_target.hpp"

#include "base/json.hpp"
#include "panel/record_limit.hpp"
#include "server/body.hpp"
#include "server/replies.hpp"

namespace {

Error decodeText(const json::Object& object, std::string_view field, std::string& out) {
  const json::Value* v = json::findField(object, field);
  // out is left untouched here, so the field keeps the empty string it was constructed with.
  if (v == nullptr || v->isNull()) return {};
  if (!v->isString()) {
    return Error{0, "cannot decode " + std::string(json::typeName(*v)) + " into text field \"" +
                        std::string(field) + "\""};
  }
  out = v->asString();
  return {};
}

}  // namespace

Result<RemoteTarget> decodeRemoteTarget(std::string_view body) {
  auto parsed = json::parseFirst(body);
  if (!parsed) return parsed.error();
  RemoteTarget target;
  // A body of null gives two empty fields, which acceptRemoteTarget answers with 400.
  if (parsed->isNull()) return target;
  if (!parsed->isObject()) {
    return Error{0, "cannot decode " + std::string(json::typeName(*parsed)) + " into a board address object"};
  }
  const json::Object& object = parsed->asObject();
  if (Error e = decodeText(object, "host", target.host); failed(e)) return e;
  if (Error e = decodeText(object, "user", target.user); failed(e)) return e;
  return target;
}

std::string sshDestination(const RemoteTarget& target) { return target.user + "@" + target.host; }

std::optional<RemoteTarget> acceptRemoteTarget(Reply& reply, const Request& request) {
  auto target = readRecord(request, reply, kMaxRecordBody, decodeRemoteTarget);
  if (!target) return std::nullopt;
  if (target->host.empty() || target->user.empty()) {
    replyError(reply, 400, "Host and User are required");
    return std::nullopt;
  }
  return target;
}

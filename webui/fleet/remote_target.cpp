#include "fleet/remote_target.hpp"

#include "base/json.hpp"
#include "server/replies.hpp"

namespace {

Error decodeText(const json::Object& object, std::string_view field, std::string& out) {
  const json::Value* v = json::findField(object, field);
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
  if (parsed->isNull()) return target;
  if (!parsed->isObject()) {
    return Error{0, "cannot decode " + std::string(json::typeName(*parsed)) + " into a board address object"};
  }
  const json::Object& object = parsed->asObject();
  if (Error e = decodeText(object, "host", target.host); failed(e)) return e;
  if (Error e = decodeText(object, "user", target.user); failed(e)) return e;
  return target;
}

Result<std::string> readBodyUpTo(const Request& request, std::size_t limit, bool& tooLarge) {
  std::string out;
  tooLarge = false;
  constexpr std::size_t step = 16 * 1024;
  for (;;) {
    const std::size_t used = out.size();
    if (used > limit) {
      out.resize(limit);
      tooLarge = true;
      return out;
    }
    out.resize(used + step);
    auto got = request.readSome(out.data() + used, step);
    if (!got) return got.error();
    out.resize(used + *got);
    if (*got == 0) return out;
  }
}

std::string sshDestination(const RemoteTarget& target) { return target.user + "@" + target.host; }

std::optional<RemoteTarget> acceptRemoteTarget(Reply& reply, const Request& request) {
  if (request.method != "POST") {
    replyError(reply, 405, "Method Not Allowed");
    return std::nullopt;
  }
  // A board address is a few dozen bytes.
  constexpr std::size_t kMaxBody = 1 << 20;
  bool tooLarge = false;
  auto body = readBodyUpTo(request, kMaxBody, tooLarge);
  if (!body) {
    replyError(reply, 400, body.error().message);
    return std::nullopt;
  }
  auto target = decodeRemoteTarget(*body);
  if (!target) {
    // A cut-off body that still held a whole first value decodes as usual.
    if (tooLarge) {
      replyError(reply, 413, "Request Entity Too Large");
    } else {
      replyError(reply, 400, target.error().message);
    }
    return std::nullopt;
  }
  if (target->host.empty() || target->user.empty()) {
    replyError(reply, 400, "Host and User are required");
    return std::nullopt;
  }
  return std::move(*target);
}

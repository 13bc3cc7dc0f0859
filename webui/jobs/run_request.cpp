/*
 * Turns a request body into a command list and checks a deploy host's characters; both depend on
 * their argument alone and report a refusal through the return value, as an Error or as false.
 */
#include "jobs/run_request.hpp"

#include "base/json.hpp"

Result<RunRequest> decodeRunRequest(std::string_view body) {
  Result<json::Value> parsed = json::parseFirst(body);
  if (!parsed) return parsed.error();
  RunRequest request;
  const json::Value& doc = *parsed;
  if (doc.isNull()) return request;
  if (!doc.isObject()) {
    return Error{0, std::string("cannot decode a JSON ") + json::typeName(doc) + " into a run request"};
  }
  const json::Value* cmd = json::findField(doc.asObject(), "cmd");
  if (cmd == nullptr || cmd->isNull()) return request;
  if (!cmd->isArray()) {
    return Error{0, std::string("cannot decode a JSON ") + json::typeName(*cmd) +
                        " into \"cmd\", which is a list of strings"};
  }
  for (const json::Value& item : cmd->asArray()) {
    if (item.isNull()) {
      // Null keeps its place, so later arguments do not shift: ["a",null,"b"] gives three
      // elements, the second empty.
      request.cmd.emplace_back();
    } else if (item.isString()) {
      request.cmd.push_back(item.asString());
    } else {
      return Error{0, std::string("cannot decode a JSON ") + json::typeName(item) +
                          " into an element of \"cmd\"" + ", which is a list of strings"};
    }
  }
  return request;
}

bool validDeployHost(std::string_view host) {
  // The empty test must come first, since front() on an empty view is undefined.
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  for (char c : host) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

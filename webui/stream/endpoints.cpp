#include "stream/endpoints.hpp"

#include <string>
#include <vector>

#include "base/text.hpp"
#include "server/replies.hpp"
#include "stream/run_request.hpp"
#include "stream/stream.hpp"

namespace {

// Far beyond any command line the system would accept (ARG_MAX); only the
// body's first JSON value counts, so a longer body is judged by its start.
constexpr std::size_t kMaxRunBody = 1 << 20;

Result<std::string> readBodyStart(const Request& request, bool& truncated) {
  std::string body;
  truncated = false;
  for (;;) {
    const std::size_t used = body.size();
    body.resize(kMaxRunBody + 1);
    Result<std::size_t> got = request.readSome(body.data() + used, body.size() - used);
    if (!got) return got.error();
    body.resize(used + *got);
    if (*got == 0) return body;
    if (body.size() > kMaxRunBody) {
      body.resize(kMaxRunBody);
      truncated = true;
      return body;
    }
  }
}

}  // namespace

void runHandler(Reply& reply, const Request& request) {
  if (request.method != "POST") {
    replyError(reply, 405, "Method Not Allowed");
    return;
  }
  bool truncated = false;
  Result<std::string> body = readBodyStart(request, truncated);
  if (!body) {
    replyError(reply, 400, body.error().message);
    return;
  }
  Result<RunRequest> decoded = decodeRunRequest(*body);
  if (!decoded) {
    if (truncated) {
      replyError(reply, 413, "Request body too large");
    } else {
      replyError(reply, 400, decoded.error().message);
    }
    return;
  }
  const std::vector<std::string>& cmd = decoded->cmd;
  if (cmd.empty()) {
    replyError(reply, 400, "No command provided");
    return;
  }
  if (pathBase(cmd[0]) != "vantrel") {
    replyError(reply, 400, "Only ./vantrel commands are allowed");
    return;
  }
  const std::vector<std::string> args(cmd.begin() + 1, cmd.end());
  streamCommand(reply, cmd[0], args, listText(cmd));
}

void deployHandler(Reply& reply, const Request& request) {
  if (request.method != "POST") {
    replyError(reply, 405, "Method Not Allowed");
    return;
  }
  const std::string host = request.queryValue("host").value_or("");
  if (host.empty()) {
    replyError(reply, 400, "Missing host parameter");
    return;
  }
  if (!validDeployHost(host)) {
    replyError(reply, 400, "Invalid host parameter");
    return;
  }
  const std::string hostVar = "RP_HOST_NAME=" + host;
  streamCommand(reply, "make", {"deploy", hostVar}, "make deploy " + hostVar);
}

#include <string>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "files/endpoints.hpp"
#include "server/replies.hpp"

namespace {

std::string versionText() {
  auto stored = readFile("VERSION");
  if (!stored || stored->empty()) return "Unknown";
  return std::string(trimUnicodeSpace(*stored));
}

}  // namespace

// Built anew on every request: the repository may move on while we run.
void versionHandler(Reply& reply, const Request&) {
  std::string text = versionText();
  auto git = proc::run("git", {"rev-parse", "--short", "HEAD"}, proc::Capture::StdoutOnly);
  if (git.success() && !git.output.empty()) {
    std::string revision = std::move(git.output);
    if (revision.back() == '\n') revision.pop_back();
    text += " (" + revision + ")";
  }
  json::Object object;
  object.emplace("version", std::move(text));
  replyJSON(reply, json::Value(std::move(object)));
}

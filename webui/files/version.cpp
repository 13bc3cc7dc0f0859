#include <chrono>
#include <string>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "files/endpoints.hpp"
#include "server/replies.hpp"

namespace {

// A repository on a hung network file system, or a git waiting on a lock,
// would otherwise hold a worker for every request; the revision is then
// left out, as when git is missing.
constexpr std::chrono::seconds kGitLimit{5};

std::string versionText() {
  auto stored = readFile("VERSION");
  if (!stored || stored->empty()) return "Unknown";
  return std::string(trimUnicodeSpace(*stored));
}

}  // namespace

// Built anew on every request: the repository may move on while we run.
void versionHandler(Reply& reply, const Request&) {
  std::string text = versionText();
  auto git = proc::run("git", {"rev-parse", "--short", "HEAD"}, proc::Capture::StdoutOnly, kGitLimit);
  if (git.success() && !git.output.empty()) {
    std::string revision = std::move(git.output);
    if (revision.back() == '\n') revision.pop_back();
    text += " (" + revision + ")";
  }
  json::Object object;
  object.emplace("version", std::move(text));
  replyJSON(reply, json::Value(std::move(object)));
}

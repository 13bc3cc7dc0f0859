// Start-up: private Python environment on PATH, .env, the background monitor,
// the route table, the banner, then HTTP on :3334 for the process's life.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "audit/audit.hpp"
#include "auth/auth.hpp"
#include "auth/request_guard.hpp"
#include "base/dotenv.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "fleet/monitor.hpp"
#include "jobs/shutdown.hpp"
#include "connection_limits.hpp"
#include "routes.hpp"
#include "server/http_server.hpp"

namespace {

void setupVenvPath() {
  auto exe = executablePath();
  if (!exe) return;
  const std::string& p = *exe;
  const auto slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
  const std::string bin = cleanPath(dir + "/venv/bin");
  struct stat st;
  if (::stat(bin.c_str(), &st) != 0) return;
  const char* old = std::getenv("PATH");
  const std::string value = bin + ":" + (old ? old : "");
  ::setenv("PATH", value.c_str(), 1);
  logLine("[INIT] Using isolated venv at " + bin);
}

void loadEnv() {
  auto contents = readFile(".env");
  if (!contents) {
    if (contents.error().code == ENOENT) return;
    logLine("Warning: could not read .env: " + contents.error().message);
    return;
  }
  if (auto password = dotenvPassword(*contents)) authPassword = *password;
  if (auto hosts = dotenvValue(*contents, "ALLOWED_HOSTS")) allowedHosts = parseHostList(*hosts);
  if (auto parallel = dotenvValue(*contents, "MONITOR_PARALLEL")) {
    if (auto n = parseMonitorParallel(trimUnicodeSpace(*parallel))) {
      monitorParallel = *n;
    } else {
      logLine("Warning: MONITOR_PARALLEL must be a whole number from 1 to " + std::to_string(kMaxMonitorParallel) +
              "; probing one board at a time");
    }
  }
}

}  // namespace

int main() {
  handleStopSignals();
  setupVenvPath();
  loadEnv();
  audit::openAuditTrail(!authPassword.empty());
  startDeviceMonitor();
  const Router router = buildRoutes();
  consoleLine("Server is running on http://localhost:3334");
  consoleLine(authPassword.empty() ? "Authentication is DISABLED (no AUTH_PASSWORD in .env)"
                                   : "Authentication is ENABLED");
  const Error err = serveHTTP(3334, router, serverLimits());
  logLine(err.message);
  return 1;
}

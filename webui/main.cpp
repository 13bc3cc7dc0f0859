// Start-up: private Python environment on PATH, .env, the background monitor,
// the route table, the banner, then HTTP on :3334 for the process's life.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>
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
#include "server/client_address.hpp"
#include "server/http_server.hpp"
#include "server/tls.hpp"
#include "server/tls_certificate.hpp"

namespace {

// HTTPS=on in .env; anything else keeps plain HTTP.
bool httpsOn = false;

// A start that cannot go on ends here, with status 1. Globals are left as
// they are: the board monitor's thread, already running, may be using them,
// and nothing is buffered (every log line is written as it is made).
[[noreturn]] void endStart(std::string_view why) {
  logLine(why);
  std::_Exit(1);
}

// The certificate's lines, so the operator can compare it with what the
// browser shows; a pair that cannot be used ends the start as a port in use
// does.
SSL_CTX* prepareTls() {
  auto info = prepareCertificate("tls");
  if (!info) endStart(info.error().message);
  auto ctx = makeTlsContext("tls/cert.pem", "tls/key.pem");
  if (!ctx) endStart(ctx.error().message);
  consoleLine("HTTPS is ON: https://localhost:3334 (plain HTTP is redirected)");
  consoleLine(std::string(info->made ? "New self-signed certificate" : "Certificate") + " tls/cert.pem, SHA-256 " +
              info->fingerprint);
  std::string names;
  for (const auto& n : info->names) names += (names.empty() ? "" : ", ") + n;
  consoleLine("Certificate names: " + names);
  consoleLine("Certificate expires: " + info->expires);
  return *ctx;
}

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
  if (auto proxies = dotenvValue(*contents, "TRUSTED_PROXIES")) {
    std::vector<std::string> rejected;
    trustedProxies = parseAddressBlocks(*proxies, &rejected);
    // Left out rather than fatal: the panel still starts, trusting fewer.
    for (const std::string& entry : rejected) {
      logLine("Warning: TRUSTED_PROXIES: \"" + entry + "\" is not an address or address block; ignored");
    }
  }
  if (auto https = dotenvValue(*contents, "HTTPS")) httpsOn = *https == "on";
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
  SSL_CTX* tls = httpsOn ? prepareTls() : nullptr;
  endStart(serveHTTP(3334, router, serverLimits(), tls).message);
}

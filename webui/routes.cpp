#include "routes.hpp"

#include "auth/auth.hpp"
#include "auth/request_guard.hpp"
#include "files/endpoints.hpp"
#include "fleet/endpoints.hpp"
#include "server/file_server.hpp"
#include "server/middleware.hpp"
#include "stream/endpoints.hpp"

Router buildRoutes() {
  Router r;
  // Before any route, the login routes and redirects included: refuse pages
  // of other sites and foreign host names, and mark what served bytes may do.
  r.guard(crossOriginGuard);
  r.guard(hostNameGuard);
  r.guard(contentPolicyGuard);
  // The gate is always outermost, so a refused request never reaches the
  // no-cache wrapper or the prefix stripper.
  r.add("/login", loginPageHandler);
  r.add("/api/login", loginAPIHandler);
  r.add("/", authMiddleware(noCacheMiddleware(fileServer("webui/static"))));
  r.add("/api/config", authMiddleware(configHandler));
  r.add("/api/run", authMiddleware(runHandler));
  r.add("/api/kill", authMiddleware(killHandler));
  r.add("/api/version", authMiddleware(versionHandler));
  r.add("/api/devices", authMiddleware(devicesHandler));
  r.add("/api/devices/check", authMiddleware(checkDeviceHandler));
  r.add("/api/deploy", authMiddleware(deployHandler));
  r.add("/api/data", authMiddleware(dataHandler));
  r.add("/api/data/delete_all", authMiddleware(deleteAllDataHandler));
  r.add("/api/tx/upload", authMiddleware(uploadWaveformHandler));
  r.add("/api/devices/reboot", authMiddleware(rebootHandler));
  r.add("/data/", authMiddleware(stripPrefixMiddleware("/data/", fileServer("data"))));
  r.add("/api/jobs", authMiddleware(jobsHandler));
  r.add("/api/jobs/events", authMiddleware(jobEventsHandler));
  r.add("/api/jobs/", authMiddleware(jobHandler));
  return r;
}

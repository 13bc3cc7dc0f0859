#include "routes.hpp"

#include "auth/auth.hpp"
#include "auth/request_guard.hpp"
#include "files/endpoints.hpp"
#include "fleet/endpoints.hpp"
#include "server/file_server.hpp"
#include "server/middleware.hpp"
#include "stream/endpoints.hpp"

Router buildRoutes(const RouteEndpoints& e) {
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
  const Handler frontEnd = authMiddleware(noCacheMiddleware(e.tree("webui/static")));
  r.add("/", frontEnd);
  r.add("/api/config", authMiddleware(configHandler));
  r.add("/api/run", authMiddleware(e.run));
  r.add("/api/kill", authMiddleware(e.kill));
  r.add("/api/version", authMiddleware(e.version));
  r.add("/api/devices", authMiddleware(devicesHandler));
  r.add("/api/devices/check", authMiddleware(e.checkDevice));
  r.add("/api/deploy", authMiddleware(e.deploy));
  r.add("/api/data", authMiddleware(dataHandler));
  r.add("/api/data/delete_all", authMiddleware(e.deleteAllData));
  r.add("/api/tx/upload", authMiddleware(e.upload));
  r.add("/api/devices/reboot", authMiddleware(e.reboot));
  r.add("/data/", authMiddleware(stripPrefixMiddleware("/data/", e.tree("data"))));

  // Added endpoints, all behind the gate, on paths of their own.
  r.add("/api/logout", authMiddleware(logoutHandler));
  r.add("/api/auth", authMiddleware(authStateHandler));
  r.add("/api/waveforms", authMiddleware(waveformsHandler));
  r.add("/api/sessions/", authMiddleware(e.sessions));
  // The login page's font files, which it needs before anyone has logged
  // in; the folder holds fonts and their style sheet, nothing else.
  r.add("/fonts/", stripPrefixMiddleware("/fonts/", e.tree("webui/static/fonts")));
  // The bare roots of the two subtrees answer as they always did (the front
  // end's tree) rather than redirecting to the subtree.
  r.add("/api/sessions", frontEnd);
  r.add("/fonts", frontEnd);
  // Jobs: the list, one event stream for all of them, stop and logs.
  r.add("/api/jobs", authMiddleware(jobsHandler));
  r.add("/api/jobs/events", authMiddleware(jobEventsHandler));
  r.add("/api/jobs/", authMiddleware(jobHandler));
  return r;
}

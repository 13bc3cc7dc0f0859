#include "routes.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "audit/audit.hpp"
#include "auth/auth.hpp"
#include "auth/request_guard.hpp"
#include "files/endpoints.hpp"
#include "fleet/board_history.hpp"
#include "fleet/endpoints.hpp"
#include "fleet/monitor.hpp"
#include "server/file_server.hpp"
#include "server/middleware.hpp"
#include "jobs/endpoints.hpp"

namespace {

// Behind the gate, which runs before the method is looked at: a refused
// request learns nothing of what a path takes. What an API path answers past
// the gate is not kept by caches.
Handler gated(Methods methods) {
  return authMiddleware(privateCacheMiddleware("no-store", byMethod(std::move(methods))));
}

// The endpoints whose handlers read a body (a JSON record or document),
// with POST; uploads are planned apart.
bool readsBody(const Request& request) {
  static const std::string_view paths[] = {"/api/login",  "/api/config", "/api/devices", "/api/devices/check",
                                           "/api/kill",   "/api/run",    "/api/devices/reboot"};
  if (request.method != "POST") return false;
  return std::find(std::begin(paths), std::end(paths), request.path) != std::end(paths);
}

// Decided from the head alone, before any worker runs: a request that will
// be refused, or whose handler takes no body, is answered at once instead
// of after its body; uploads stream to their handler; the bodies of the
// endpoints above are small and read whole first.
BodyPlan planBody(const Request& request) {
  const std::string& path = request.path;
  const bool open = path == "/login" || path == "/api/login" || path.starts_with("/fonts/");
  if (crossOriginRefusal(request) || (!open && gateRefuses(request))) return BodyPlan::Unread;
  if (path == "/api/tx/upload") return BodyPlan::Stream;
  return readsBody(request) ? BodyPlan::Buffer : BodyPlan::Unread;
}

}  // namespace

Router buildRoutes(const RouteEndpoints& e) {
  Router r;
  // Before any route, the login routes and redirects included: refuse pages
  // of other sites and foreign host names, and mark what served bytes may do.
  r.guard(crossOriginGuard);
  r.guard(hostNameGuard);
  r.guard(contentPolicyGuard);
  r.planBodies(&planBody);
  // Each path with the methods it takes; any other method is 405. The gate
  // is always outermost, so a refused request never reaches the no-cache
  // wrapper or the prefix stripper. Functions go in by address: clang
  // cannot build a Handler from a bare function name in these initialisers.
  r.add("/login", {.any = &loginPageHandler});
  r.add("/api/login", {.post = &loginAPIHandler});
  // The front end sets its own no-cache headers and holds nothing private.
  const Handler frontEnd = authMiddleware(noCacheMiddleware(e.tree("webui/static")));
  r.add("/", frontEnd);
  r.add("/api/config", gated({.get = &getConfigHandler, .post = &saveConfigHandler}));
  r.add("/api/run", gated({.post = e.run}));
  r.add("/api/kill", gated({.post = e.kill}));
  r.add("/api/version", gated({.get = e.version}));
  r.add("/api/devices", gated({.get = &listDevicesHandler, .post = &saveDevicesHandler}));
  r.add("/api/devices/check", gated({.post = e.checkDevice}));
  r.add("/api/deploy", gated({.post = e.deploy}));
  r.add("/api/data", gated({.get = &dataHandler}));
  r.add("/api/data/delete_all", gated({.post = e.deleteAllData}));
  r.add("/api/tx/upload", gated({.post = e.upload}));
  r.add("/api/devices/reboot", gated({.post = e.reboot}));
  // Recorded files keep their validators, so a plot revalidates cheaply,
  // but only the operator's own browser may keep them.
  r.add("/data/", authMiddleware(privateCacheMiddleware("private, no-cache",
                                                        stripPrefixMiddleware("/data/", e.tree("data")))));

  // The panel's own endpoints, all behind the gate, each on a path that no
  // route above answers, so that none of them changes another path's answer.
  r.add("/api/logout", gated({.post = &logoutHandler}));
  r.add("/api/auth", gated({.get = &authStateHandler}));
  r.add("/api/waveforms", gated({.get = &waveformsHandler}));
  r.add("/api/data/sessions", gated({.get = &dataSessionsHandler}));
  // GET <name>.zip, DELETE <name>.
  r.add("/api/sessions/", gated({.get = e.sessions, .del = e.sessions}));
  // The login page's font files, which it needs before anyone has logged
  // in; the folder holds fonts and their style sheet, nothing else.
  r.add("/fonts/", {.any = stripPrefixMiddleware("/fonts/", e.tree("webui/static/fonts"))});
  // The bare roots of the two subtrees belong to the front end's tree, not
  // to the subtree: clients that ask for these paths expect its answer (404,
  // or the login redirect), not a redirect into the subtree.
  r.add("/api/sessions", frontEnd);
  r.add("/fonts", frontEnd);
  // Jobs: the list, one event stream for all of them, stop and logs.
  r.add("/api/jobs", gated({.get = &jobsHandler}));
  r.add("/api/jobs/events", gated({.get = e.jobEvents}));
  // POST <id>/stop, GET <id>/log; the path is judged before the method.
  r.add("/api/jobs/", gated({.any = &jobHandler}));
  // Everything that happens, as one event stream.
  r.add("/api/events", gated({.get = e.events}));
  // The audit trail, newest first, paged by ?limit=&before=.
  r.add("/api/audit", gated({.get = &audit::auditHandler}));
  // The background monitor's last cycle and its settings.
  r.add("/api/monitor", gated({.get = &monitorHandler}));
  // The configuration's earlier versions: the list, and below it GET <id>
  // and POST <id>/restore; the path is judged before the method.
  r.add("/api/config/history", gated({.get = &configHistoryHandler}));
  r.add("/api/config/history/", gated({.any = &configVersionHandler}));
  // Each board's last probes; ?host=&user= for one board, ?limit=N.
  r.add("/api/monitor/history", gated({.get = &boardHistoryHandler}));
  return r;
}

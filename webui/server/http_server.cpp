/*
 * Prepares process-wide state, opens the listener and then runs the event loop, returning its
 * error.
 */
#include "server/http_server.hpp"

#include <csignal>

#include "server/event_loop.hpp"
#include "server/listener.hpp"

Error serveHTTP(unsigned short port, const Router& router, const ServerLimits& limits, SSL_CTX* tls) {
  // Otherwise writing to a connection closed by the peer could end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t openFiles = raiseOpenFilesLimit();
  if (tls != nullptr) enableTls(tls, openFiles);
  auto listener = openListener(port);
  if (!listener) return listener.error();
  return runEventLoop(*listener, port, router, limits, openFiles);
}

#pragma once
// One client connection as a worker serves it: the synchronous request path
// (router, handler, body reader with 100-continue, reply, drain). Used by
// the event loop's workers and, over any connected socket, by
// serveConnection.
#include <functional>
#include <memory>
#include <string>

#include "server/request_parser.hpp"
#include "server/router.hpp"
#include "server/server_limits.hpp"

struct Connection {
  int fd = -1;
  std::string peer;  // Request::peerAddress of its requests
  ConnectionBuffer in;
  std::unique_ptr<PendingRequest> pending;  // the request being read or served
  // The minimum rate of bodies its handlers read; none when null.
  const ServerLimits* limits = nullptr;
  // Called when a reply turns out to hold the serving thread (see
  // Reply::onHeld); none outside a thread pool.
  std::function<void()> held;
};

// The client sends the body only once it gets "100 Continue".
bool expectsContinue(const Request& req);

// Serves the request whose head is complete in c.pending. False when the
// connection must close (closeGracefully it then).
bool serveRequest(Connection& c, const Router& router);

// Answers a head that cannot be served (431 or 400) with its fixed text.
void answerHeadError(Connection& c, HeadStatus status);

// Answers a request whose body would hold one worker more than its client
// address may hold (503).
void answerTooManyBodies(Connection& c);

// Ends the connection without losing the reply: unread input at close
// would make the kernel reset the connection, which can destroy the reply
// before the peer reads it.
void closeGracefully(int fd);

// Socket options every served connection gets: no Nagle delay for the small
// flushes of event streams, and the no-progress deadline on blocking reads
// and writes.
void prepareSocket(int fd, const ServerLimits& limits);

// Serves every request of one connected socket in this thread, then closes
// it: the whole path a request takes through the server, minus the loop.
void serveConnection(int fd, const Router& router, const std::string& peer, const ServerLimits& limits);

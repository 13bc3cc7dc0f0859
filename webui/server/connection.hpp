#pragma once
// One client connection as a worker serves it: the synchronous request path
// (router, handler, body reader with 100-continue, reply, drain). Used by
// the event loop's workers and, over any connected socket, by
// serveConnection.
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
};

// Bytes of a request body the loop reads before handing the request over,
// so a slow sender of a small body holds no worker. Larger bodies, and
// bodies the client sends only after "100 Continue", are read by the
// handler.
inline constexpr std::size_t kPrereadBodyLimit = 64 * 1024;

// True when the request's head is complete and the body it still needs
// before a worker takes it is not all buffered yet.
bool needsPreread(const Connection& c);

// Serves the request whose head is complete in c.pending. False when the
// connection must close (closeGracefully it then).
bool serveRequest(Connection& c, const Router& router);

// Answers a head that cannot be served (431 or 400) with its fixed text.
void answerHeadError(Connection& c, HeadStatus status);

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

#pragma once
// What the connection core allows a client. The defaults are the values
// long-lived servers use; a build for tests may shorten them (see
// webui/connection_limits.cpp), nothing at run time changes them.
#include <chrono>
#include <cstddef>

struct ServerLimits {
  // From a head's first byte (or the previous reply) to its end.
  std::chrono::milliseconds headDeadline{60'000};
  // A body read or a reply write that makes no progress for this long ends
  // the connection.
  std::chrono::milliseconds ioDeadline{60'000};
  // A body the server reads before its handler runs must be whole this long
  // after its head.
  std::chrono::milliseconds bodyDeadline{60'000};
  // Every body, read ahead or streamed to its handler, must come at least
  // this fast on average once bodyGrace has passed: a sender may fall behind
  // by bodyGrace, never more.
  std::size_t minBodyRate = 500;  // bytes a second
  std::chrono::milliseconds bodyGrace{10'000};
  // Workers that connections of one client address may hold waiting for a
  // body at once; 0 means an eighth of maxWorkers.
  std::size_t maxBodyWorkersPerAddress = 0;
  // Connections at once; 0 means: as many as the open-files limit allows,
  // less a reserve for files, pipes and children.
  std::size_t maxConnections = 0;
  // Connections of one client address at once; 0 means half of
  // maxConnections.
  std::size_t maxPerAddress = 0;
  // Threads at most; each serves one request at a time, and an event stream
  // or upload holds its thread while it runs.
  std::size_t maxWorkers = 1024;
  // A thread beyond the first that waited this long for work ends.
  std::chrono::milliseconds workerIdle{10'000};
};

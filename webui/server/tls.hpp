#pragma once
// TLS for the connection core: one server context, and a session per
// connection that the bytes of every read and write go through. The event
// loop steps each handshake without blocking; workers then read and write
// through the session as they would through the socket, waiting with the
// no-progress deadline.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>

#include "base/result.hpp"

typedef struct ssl_ctx_st SSL_CTX;

// A server context for the certificate chain and key in these PEM files:
// TLS 1.2 and 1.3 only, the library's defaults otherwise. The failure's
// text names the file and what is wrong with it.
Result<SSL_CTX*> makeTlsContext(const std::string& certFile, const std::string& keyFile);

// Turns the transport on for every connection the loop admits from now on;
// openFiles bounds the descriptors that can carry a session.
void enableTls(SSL_CTX* ctx, std::size_t openFiles);
bool tlsEnabled();

enum class HandshakeStep {
  Done,       // the session carries the connection's bytes from now on
  WantRead,   // wait for the socket to become readable, then step again
  WantWrite,  // wait for it to become writable
  Plain,      // the client speaks plain HTTP: no session, answer in clear
  Failed,     // close the connection
};

// Starts (first call) or continues the handshake of a connected socket,
// which it makes non-blocking. Never blocks. timeoutMs is the no-progress
// deadline of the session's later blocking reads and writes.
HandshakeStep stepHandshake(int fd, int timeoutMs);

// The transport of connection fd: plain socket calls, or through its TLS
// session when it has one. Reads return what recv returns (errno EAGAIN
// when nothing came: at once without wait, after the deadline with it).
ssize_t transportRecv(int fd, char* buf, std::size_t n, bool wait);
// Sends all of it, blocking up to the deadline for each bit of progress.
// flags are send flags for a plain socket (MSG_MORE).
bool transportSendv(int fd, const iovec* iov, int count, int flags);
bool isTlsConnection(int fd);
// Decrypted bytes the session holds that the socket no longer reports.
bool transportPending(int fd);
// Before the socket closes: says goodbye to a TLS peer and frees the
// session. Harmless for a plain socket.
void transportRelease(int fd);

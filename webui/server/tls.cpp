#include "server/tls.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace {

struct TlsSession {
  SSL* ssl = nullptr;
  int timeoutMs = 0;
};

SSL_CTX* context = nullptr;
// Sessions by descriptor. Calloc'd, so slots of descriptors never used cost
// no memory. A connection belongs to one thread at a time, and the loop's
// lock orders the hand-overs, so a slot is only ever used by its owner.
std::atomic<TlsSession*>* sessions = nullptr;
std::size_t sessionSlots = 0;

TlsSession* sessionOf(int fd) {
  if (sessions == nullptr || fd < 0 || static_cast<std::size_t>(fd) >= sessionSlots) return nullptr;
  return sessions[fd].load(std::memory_order_relaxed);
}

std::string openSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  // "error:0A00...:SSL routines::reason": the reason is what helps.
  std::string s = text;
  const auto colon = s.rfind(':');
  return colon == std::string::npos ? s : s.substr(colon + 1);
}

bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs > 0 ? timeoutMs : -1);
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// After a failed call: wait as the error asks, or give up with errno set.
bool waitAfter(TlsSession* s, int fd, int rc) {
  const int e = SSL_get_error(s->ssl, rc);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    if (waitFor(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, s->timeoutMs)) return true;
    errno = ETIMEDOUT;
    return false;
  }
  ERR_clear_error();
  if (e != SSL_ERROR_SYSCALL || errno == 0) errno = ECONNRESET;
  return false;
}

bool writeAll(TlsSession* s, int fd, const char* p, std::size_t n) {
  while (n > 0) {
    std::size_t written = 0;
    ERR_clear_error();
    const int rc = SSL_write_ex(s->ssl, p, n, &written);
    if (rc == 1) {
      p += written;
      n -= written;
      continue;
    }
    if (!waitAfter(s, fd, rc)) return false;
  }
  return true;
}

void freeSession(int fd, TlsSession* s) {
  sessions[fd].store(nullptr, std::memory_order_relaxed);
  SSL_free(s->ssl);
  delete s;
}

}  // namespace

Result<SSL_CTX*> makeTlsContext(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Error{EINVAL, "tls: " + openSslError()};
  auto fail = [&](const std::string& what) {
    const std::string reason = openSslError();
    SSL_CTX_free(ctx);
    return Error{EINVAL, "tls: " + what + ": " + reason};
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // A client that closes without a goodbye ends the stream as a plain one
  // would; idle sessions give their buffers back, which is most of their
  // memory; writes may be retried from a buffer that has moved.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) return fail(certFile);
  FILE* f = std::fopen(keyFile.c_str(), "re");
  if (f == nullptr) {
    const int err = errno;
    SSL_CTX_free(ctx);
    return Error{err, "tls: open " + keyFile + ": " + errnoText(err)};
  }
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) return fail(keyFile);
  const bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!used || SSL_CTX_check_private_key(ctx) != 1) return fail(keyFile + " does not match " + certFile);
  return ctx;
}

void enableTls(SSL_CTX* ctx, std::size_t openFiles) {
  context = ctx;
  sessionSlots = openFiles;
  sessions = static_cast<std::atomic<TlsSession*>*>(std::calloc(openFiles, sizeof(std::atomic<TlsSession*>)));
  if (sessions == nullptr) sessionSlots = 0;
}

bool tlsEnabled() { return context != nullptr && sessions != nullptr; }

bool isTlsConnection(int fd) { return sessionOf(fd) != nullptr; }

HandshakeStep stepHandshake(int fd, int timeoutMs) {
  if (!tlsEnabled() || fd < 0 || static_cast<std::size_t>(fd) >= sessionSlots) return HandshakeStep::Failed;
  TlsSession* s = sessionOf(fd);
  if (s == nullptr) {
    // A TLS connection opens with a handshake record (type 22); anything
    // else is taken for plain HTTP.
    unsigned char first = 0;
    const ssize_t n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return HandshakeStep::Failed;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? HandshakeStep::WantRead
                                                                                  : HandshakeStep::Failed;
    if (first != 22) return HandshakeStep::Plain;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return HandshakeStep::Failed;
    s = new TlsSession;
    s->ssl = SSL_new(context);
    s->timeoutMs = timeoutMs;
    if (s->ssl == nullptr || SSL_set_fd(s->ssl, fd) != 1) {
      SSL_free(s->ssl);
      delete s;
      ERR_clear_error();
      return HandshakeStep::Failed;
    }
    SSL_set_accept_state(s->ssl);
    sessions[fd].store(s, std::memory_order_relaxed);
  }
  ERR_clear_error();
  const int rc = SSL_do_handshake(s->ssl);
  if (rc == 1) return HandshakeStep::Done;
  const int e = SSL_get_error(s->ssl, rc);
  if (e == SSL_ERROR_WANT_READ) return HandshakeStep::WantRead;
  if (e == SSL_ERROR_WANT_WRITE) return HandshakeStep::WantWrite;
  ERR_clear_error();
  freeSession(fd, s);
  return HandshakeStep::Failed;
}

ssize_t transportRecv(int fd, char* buf, std::size_t n, bool wait) {
  TlsSession* s = sessionOf(fd);
  if (s == nullptr) return ::recv(fd, buf, n, wait ? 0 : MSG_DONTWAIT);
  std::size_t total = 0;
  while (total < n) {
    std::size_t got = 0;
    ERR_clear_error();
    const int rc = SSL_read_ex(s->ssl, buf + total, n - total, &got);
    if (rc == 1) {
      total += got;
      // One record at a time: take what the session already decrypted.
      if (SSL_pending(s->ssl) > 0) continue;
      break;
    }
    const int e = SSL_get_error(s->ssl, rc);
    if (e == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      break;
    }
    if (total > 0) break;
    if (!wait && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)) {
      errno = EAGAIN;
      return -1;
    }
    if (!waitAfter(s, fd, rc)) {
      if (errno == ETIMEDOUT) errno = EAGAIN;
      return -1;
    }
  }
  return static_cast<ssize_t>(total);
}

bool transportSendv(int fd, const iovec* iov, int count, int flags) {
  TlsSession* s = sessionOf(fd);
  if (s == nullptr) {
    iovec local[8];
    std::vector<iovec> many;
    iovec* v = local;
    if (count > 8) {
      many.assign(iov, iov + count);
      v = many.data();
    } else {
      std::copy(iov, iov + count, local);
    }
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = v;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= v->iov_len) {
        left -= v->iov_len;
        ++v;
        --count;
      }
      if (count > 0) {
        v->iov_base = static_cast<char*>(v->iov_base) + left;
        v->iov_len -= left;
      }
    }
    return true;
  }
  // Pieces are gathered into full records, so a head and its body, or a
  // chunk's size line, data and end, leave in one record and one send;
  // long stretches go straight from the caller's buffer.
  constexpr std::size_t recordBytes = 16 * 1024;
  thread_local std::string gather;
  gather.clear();
  for (int i = 0; i < count; ++i) {
    const char* p = static_cast<const char*>(iov[i].iov_base);
    std::size_t len = iov[i].iov_len;
    while (len > 0) {
      if (gather.empty() && len >= recordBytes) {
        const std::size_t whole = len - len % recordBytes;
        if (!writeAll(s, fd, p, whole)) return false;
        p += whole;
        len -= whole;
        continue;
      }
      const std::size_t take = std::min(len, recordBytes - gather.size());
      gather.append(p, take);
      p += take;
      len -= take;
      if (gather.size() == recordBytes) {
        if (!writeAll(s, fd, gather.data(), gather.size())) return false;
        gather.clear();
      }
    }
  }
  const bool ok = gather.empty() || writeAll(s, fd, gather.data(), gather.size());
  if (gather.capacity() > 2 * recordBytes) std::string().swap(gather);
  return ok;
}

bool transportPending(int fd) {
  TlsSession* s = sessionOf(fd);
  return s != nullptr && SSL_pending(s->ssl) > 0;
}

void transportRelease(int fd) {
  TlsSession* s = sessionOf(fd);
  if (s == nullptr) return;
  // The goodbye is one small record; a peer that does not read it loses
  // nothing it asked for.
  if (SSL_is_init_finished(s->ssl)) {
    ERR_clear_error();
    SSL_shutdown(s->ssl);
  }
  ERR_clear_error();
  freeSession(fd, s);
}

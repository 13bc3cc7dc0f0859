/*
 * Opens the server's listening socket, trying IPv6 first and falling back to IPv4 when the host
 * lacks it. It also renders peer addresses as text and raises the process's descriptor limit.
 */
#include "server/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace {

// On success the caller owns the returned descriptor; on failure it is already closed. The where
// text prefixes each error message.
Result<int> listenOn(int family, unsigned short port, const std::string& where) {
  const int ls = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (ls < 0) return Error{errno, where + "socket: " + errnoText(errno)};
  const int one = 1;
  const int zero = 0;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  // Clearing IPV6_V6ONLY lets the one socket take IPv4 clients too, whatever the system default;
  // it has to happen before bind.
  if (family == AF_INET6) {
    ::setsockopt(ls, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    rc = ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(ls);
    return Error{err, where + "bind: " + errnoText(err)};
  }
  if (::listen(ls, 4096) != 0) {
    const int err = errno;
    ::close(ls);
    return Error{err, where + "listen: " + errnoText(err)};
  }
  return ls;
}

}  // namespace

Result<int> openListener(unsigned short port) {
  const std::string where = "listen tcp :" + std::to_string(port) + ": ";
  auto v6 = listenOn(AF_INET6, port, where);
  if (v6) return v6;
  // No IPv6 on this host (not built in, or switched off): IPv4 alone.
  const int err = v6.error().code;
  // Other failures, such as a port already in use, are returned as they are, without an IPv4
  // attempt.
  if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT) return listenOn(AF_INET, port, where);
  return v6;
}

std::string peerText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    }
  }
  // Still empty for any other address family.
  return text;
}

std::size_t raiseOpenFilesLimit() {
  rlimit lim{};
  // A limit that can't be read counts as 1024; one that can't be raised stays at its soft value.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // An unlimited setting becomes 1048576, so callers get a finite number.
  return lim.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(lim.rlim_cur);
}

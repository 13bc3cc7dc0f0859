/*
 * Turns a plain HTTP request into a redirect to the same resource over https, or a 400 when no
 * usable host is known. The answer is built from the request already parsed in the connection; the
 * host comes from the Host header, else from the socket's own address.
 */
#include "server/tls_redirect.hpp"

#include <sys/socket.h>

#include "server/listener.hpp"
#include "server/reply.hpp"

namespace {

// A host name, an IPv4 address or a bracketed IPv6 one, with an optional
// port: nothing that could move the URL's authority elsewhere.
bool plainAuthority(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char ch : host) {
    // Leaving out '/', '?', '#' and '@' keeps the whole text inside the host part of the URL, and
    // leaving out CR and LF keeps it on one header line.
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '-' || ch == ':' || ch == '[' || ch == ']' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

std::string localAuthority(int fd, unsigned short port) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  const std::string addr = peerText(sa);
  if (addr.empty()) return {};
  // A colon marks IPv6, which needs brackets before a port: "::1" with 3334 becomes "[::1]:3334".
  const std::string host = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
  return host + ":" + std::to_string(port);
}

}  // namespace

std::string tlsRedirectTarget(std::string_view host, std::string_view rawPath, std::string_view rawQuery,
                              bool hasQuery) {
  if (!plainAuthority(host)) return {};
  std::string url = "https://";
  url += host;
  url += rawPath.empty() ? "/" : rawPath;
  // hasQuery is separate from the text so that a target ending in a bare '?' keeps it.
  if (hasQuery) {
    url += '?';
    url += rawQuery;
  }
  return url;
}

void answerWithTlsRedirect(Connection& c, unsigned short port) {
  const Request& req = c.pending->req;
  std::string host(req.headers.get("Host"));
  // port serves only this fallback; a Host header brings its own. If the address lookup fails too,
  // host stays empty and the answer is 400.
  if (host.empty()) host = localAuthority(c.fd, port);
  const std::string url = tlsRedirectTarget(host, req.rawPath, req.rawQuery, req.hasQuery);
  Reply reply(c.fd, req.method == "HEAD", req.versionMinor, false);
  reply.headers().set("Content-Type", "text/plain; charset=utf-8");
  if (url.empty()) {
    reply.writeHeader(400);
    reply.write("400 Bad Request");
  } else {
    reply.headers().set("Location", url);
    // 308 makes the client repeat the same method and body, where 301 would let it turn a POST
    // into a GET.
    reply.writeHeader(308);
    reply.write("308 Permanent Redirect: " + url + "\n");
  }
  reply.finish();
}

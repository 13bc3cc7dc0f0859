#include "auth/request_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "audit/audit.hpp"
#include "auth/auth.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "server/client_address.hpp"
#include "server/replies.hpp"

std::vector<std::string> allowedHosts;

namespace {

std::string normalName(std::string_view name) {
  std::string out = toLowerAscii(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

struct Authority {
  std::string host;  // lower case, no brackets, no trailing dot
  std::string port;  // empty when none was given
  bool bracketed = false;
};

// "host", "host:port", "[v6]" or "[v6]:port".
Authority splitAuthority(std::string_view a) {
  Authority out;
  a = trimSpaceTab(a);
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    if (close == std::string_view::npos) {
      out.host = normalName(a);
      return out;
    }
    out.host = toLowerAscii(a.substr(1, close - 1));
    out.bracketed = true;
    if (close + 1 < a.size() && a[close + 1] == ':') out.port = std::string(a.substr(close + 2));
    return out;
  }
  const auto colon = a.rfind(':');
  // More than one colon is no host:port form (a bare IPv6 address).
  if (colon != std::string_view::npos && a.find(':') == colon) {
    out.host = normalName(a.substr(0, colon));
    out.port = std::string(a.substr(colon + 1));
  } else {
    out.host = normalName(a);
  }
  return out;
}

std::string_view defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// "host:port" with the scheme's port filled in when none was given.
std::string originKey(std::string_view authority, std::string_view scheme) {
  const Authority a = splitAuthority(authority);
  return a.host + ":" + (a.port.empty() ? std::string(defaultPort(scheme)) : a.port);
}

bool isIpLiteral(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

void refuse(Reply& reply, const Request& request, const std::string& message) {
  if (request.path.starts_with("/api/")) {
    replyJSONError(reply, 403, message);
  } else {
    replyError(reply, 403, message);
  }
}

}  // namespace

std::vector<std::string> parseHostList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    // A port written with a name changes nothing: Host is compared by name.
    std::string name = hostName(trimUnicodeSpace(text.substr(0, comma)));
    if (!name.empty()) out.push_back(std::move(name));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool mayChangeState(const Request& request) {
  const std::string& m = request.method;
  return m != "GET" && m != "HEAD" && m != "OPTIONS";
}

std::optional<std::string> crossOriginRefusal(const Request& request) {
  if (!mayChangeState(request)) return std::nullopt;
  const Headers& h = request.headers;
  // Browsers that send it know best where the request comes from.
  if (h.has("Sec-Fetch-Site")) {
    const std::string_view site = trimSpaceTab(h.get("Sec-Fetch-Site"));
    if (site == "same-origin" || site == "none") return std::nullopt;
    return "Cross-origin request refused: it comes from another site (Sec-Fetch-Site: " + std::string(site) +
           ")";
  }
  if (!h.has("Origin")) return std::nullopt;
  const std::string_view origin = trimSpaceTab(h.get("Origin"));
  const std::string refusal = "Cross-origin request refused: Origin \"" + std::string(origin) +
                              "\" does not match Host \"" + std::string(trimSpaceTab(h.get("Host"))) + "\"";
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return refusal;  // "null" and the like
  const std::string scheme = toLowerAscii(origin.substr(0, sep));
  const std::string_view authority = origin.substr(sep + 3);
  if (authority.find('/') != std::string_view::npos) return refusal;
  // What this connection speaks, unless a proxy of ours in front says
  // otherwise.
  std::string served = forwardedProto(request);
  if (served.empty()) served = request.secure ? "https" : "http";
  if (scheme != served) return refusal;
  const std::string key = originKey(authority, scheme);
  if (h.has("Host") && key == originKey(h.get("Host"), served)) return std::nullopt;
  if (const std::string name = forwardedHost(request); !name.empty() && key == originKey(name, served)) {
    return std::nullopt;
  }
  return refusal;
}

std::string hostName(std::string_view hostHeader) { return splitAuthority(hostHeader).host; }

bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& machineNames,
                 const std::vector<std::string>& allowed) {
  const std::string name = hostName(hostHeader);
  if (name.empty() || name == "localhost" || isIpLiteral(name)) return true;
  const auto listed = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  return listed(allowed) || listed(machineNames);
}

std::vector<std::string> machineHostNames() {
  std::vector<std::string> names;
  const auto add = [&](std::string_view n) {
    std::string name = normalName(n);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  char buf[HOST_NAME_MAX + 1] = "";
  if (::gethostname(buf, sizeof buf) != 0) return names;
  buf[HOST_NAME_MAX] = '\0';
  const std::string host = buf;
  add(host);
  const std::string shortName = host.substr(0, host.find('.'));
  add(shortName);
  if (!shortName.empty()) add(shortName + ".local");
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    if (found != nullptr && found->ai_canonname != nullptr) add(found->ai_canonname);
    ::freeaddrinfo(found);
  }
  return names;
}

bool crossOriginGuard(Reply& reply, const Request& request) {
  auto refusal = crossOriginRefusal(request);
  if (!refusal) return false;
  refuse(reply, request, *refusal);
  audit::recordRefused(request, "cross-origin");
  return true;
}

bool hostNameGuard(Reply& reply, const Request& request) {
  // With a password, reading needs the session cookie, which only ever goes
  // to the name it was issued for; but a login, or a write whose gate
  // refusal would count, may come from a page whose name was pointed at us.
  const bool password = !authPassword.empty();
  if (password && !mayChangeState(request)) return false;
  const std::string_view host = request.headers.get("Host");
  if (hostAllowed(host, {}, allowedHosts)) return false;
  // Looked up once, and only when a name is not plainly allowed: the lookup
  // may have to ask DNS.
  static const std::vector<std::string> machineNames = machineHostNames();
  if (hostAllowed(host, machineNames, allowedHosts)) return false;
  std::string message =
      "Host \"" + hostName(host) +
      "\" is not allowed: to open the panel under this name, add it to ALLOWED_HOSTS in .env "
      "(comma-separated) and restart the server";
  if (!password) message += ", or set AUTH_PASSWORD";
  refuse(reply, request, message);
  audit::recordRefused(request, "host");
  return true;
}

bool contentPolicyGuard(Reply& reply, const Request& request) {
  const std::string& path = request.path;
  Headers& h = reply.headers();
  if (path == "/data" || path.starts_with("/data/")) {
    h.set("Content-Security-Policy", "sandbox");
  } else if (!path.starts_with("/api/")) {
    h.set("Content-Security-Policy", "frame-ancestors 'none'");
    h.set("X-Frame-Options", "DENY");
  }
  return false;
}

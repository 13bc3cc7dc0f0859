#include "server/client_address.hpp"

#include <arpa/inet.h>
#include <strings.h>

#include "base/text.hpp"

namespace {

bool isLoopback(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::string clientAddress(const Request& request) {
  if (!isLoopback(request.peerAddress)) return request.peerAddress;
  std::string_view last;
  for (const auto& [name, value] : request.headers.all()) {
    if (name.size() != 15 || strncasecmp(name.c_str(), "X-Forwarded-For", 15) != 0) continue;
    std::string_view v = value;
    const auto comma = v.rfind(',');
    if (comma != std::string_view::npos) v.remove_prefix(comma + 1);
    last = trimSpaceTab(v);
  }
  if (last.empty()) return request.peerAddress;
  // An address is short; the cut keeps a forged entry from swelling the
  // table and the log.
  return std::string(last.substr(0, 64));
}

#pragma once
// Who sent a request, and under which name and scheme the browser reached
// us. X-Forwarded-For, X-Forwarded-Host and X-Forwarded-Proto are anyone's
// to write: they are believed only from a connection whose peer is one of
// the operator's reverse proxies, and otherwise ignored.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "server/request.hpp"

// An address or a CIDR block. IPv4 is held as IPv4-mapped IPv6, so one
// comparison serves both families.
struct AddressBlock {
  std::array<unsigned char, 16> address{};
  int prefixBits = 128;
};

// "10.0.0.0/8, 2001:db8::1 ,::1" -> the blocks. Entries that are neither an
// address nor a block are left out and listed in *rejected (as written,
// trimmed) so that start-up can say so.
std::vector<AddressBlock> parseAddressBlocks(std::string_view list,
                                             std::vector<std::string>* rejected = nullptr);

// The reverse proxies whose forwarding headers count (TRUSTED_PROXIES in
// .env); empty, so nobody's, unless the operator names them. Set once by
// start-up, read without a lock afterwards.
extern std::vector<AddressBlock> trustedProxies;

// Whether the peer of the request's connection is a trusted proxy.
bool fromTrustedProxy(const Request& request);

// The client's address: the peer's; from a trusted proxy, the right-most
// X-Forwarded-For entry that is not itself a trusted proxy (entries to its
// left were written by whoever the proxy talked to, and prove nothing). An
// entry that is not an address ends the walk at the last one believed.
// IPv4-mapped IPv6 addresses come out in plain IPv4 form.
std::string clientAddress(const Request& request);

// The first X-Forwarded-Host entry, the name the browser used, when a trusted
// proxy sent one; empty otherwise.
std::string forwardedHost(const Request& request);
// The first X-Forwarded-Proto entry in lower case when a trusted proxy sent
// one; empty otherwise.
std::string forwardedProto(const Request& request);

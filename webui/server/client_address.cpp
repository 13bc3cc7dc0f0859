/*
 * Works out who sent a request from its peer address and its forwarding headers. parseAddress
 * brings both families to 16 bytes, IPv4 in mapped form, and parseAddressBlocks yields blocks held
 * the same way, so inBlock can compare them directly. clientAddress, forwardedHost and
 * forwardedProto depend on fromTrustedProxy, which matches the peer against trustedProxies; if it
 * says no, they give the peer or an empty string.
 */
#include "server/client_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "base/text.hpp"

std::vector<AddressBlock> trustedProxies;

namespace {

using Address = std::array<unsigned char, 16>;

std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton wants a terminated string; anything longer is no address.
  char buf[INET6_ADDRSTRLEN];
  // The text must be shorter than the buffer, since the terminator needs a byte as well.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, buf, &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, buf, out.data()) == 1) return out;
  return std::nullopt;
}

bool isMappedV4(const Address& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

std::string addressText(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (isMappedV4(a)) {
    ::inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  }
  return buf;
}

bool inBlock(const Address& a, const AddressBlock& b) {
  const int whole = b.prefixBits / 8;
  if (std::memcmp(a.data(), b.address.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = b.prefixBits % 8;
  // This return also keeps a 128-bit prefix from reading byte 16, past the end of the array.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[static_cast<std::size_t>(whole)] & mask) == (b.address[static_cast<std::size_t>(whole)] & mask);
}

bool trusted(const Address& a) {
  for (const AddressBlock& b : trustedProxies) {
    if (inBlock(a, b)) return true;
  }
  return false;
}

std::optional<AddressBlock> parseBlock(std::string_view text) {
  const auto slash = text.find('/');
  auto address = parseAddress(trimSpaceTab(text.substr(0, slash)));
  if (!address) return std::nullopt;
  AddressBlock block{*address, 128};
  const int offset =
      isMappedV4(*address) && text.substr(0, slash).find(':') == std::string_view::npos ? 96 : 0;
  if (slash != std::string_view::npos) {
    const std::string_view bits = trimSpaceTab(text.substr(slash + 1));
    int n = -1;
    const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    // from_chars accepts a minus sign and stops at the first character it cannot use, so the sign,
    // the end and the range are each checked.
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || n < 0 || n > 128 - offset) {
      return std::nullopt;
    }
    block.prefixBits = n + offset;
  }
  // Host bits written in a block ("10.1.2.3/8") are not part of it.
  for (int bit = block.prefixBits; bit < 128; ++bit) {
    block.address[static_cast<std::size_t>(bit / 8)] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
  }
  return block;
}

// The first item of a comma-separated header value, trimmed.
std::string_view firstItem(std::string_view list) { return trimSpaceTab(list.substr(0, list.find(','))); }

}  // namespace

std::vector<AddressBlock> parseAddressBlocks(std::string_view list, std::vector<std::string>* rejected) {
  std::vector<AddressBlock> out;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view item = trimUnicodeSpace(list.substr(0, comma));
    if (!item.empty()) {
      if (auto block = parseBlock(item)) {
        out.push_back(*block);
      } else if (rejected != nullptr) {
        rejected->emplace_back(item);
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool fromTrustedProxy(const Request& request) {
  const auto peer = parseAddress(request.peerAddress);
  return peer && trusted(*peer);
}

std::string clientAddress(const Request& request) {
  if (!fromTrustedProxy(request)) return request.peerAddress;
  // All X-Forwarded-For fields in order make one list; each proxy appends
  // the address it was reached from.
  std::vector<std::string_view> entries;
  for (const auto& [name, value] : request.headers.all()) {
    if (!equalsIgnoreAsciiCase(name, "X-Forwarded-For")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      // Empty list elements count for nothing.
      if (const std::string_view entry = nextListItem(list); !entry.empty()) entries.push_back(entry);
    }
  }
  std::string client = request.peerAddress;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const auto address = parseAddress(*it);
    if (!address) break;
    client = addressText(*address);
    if (!trusted(*address)) break;
  }
  return client;
}

std::string forwardedHost(const Request& request) {
  if (!request.headers.has("X-Forwarded-Host") || !fromTrustedProxy(request)) return "";
  return std::string(firstItem(request.headers.get("X-Forwarded-Host")));
}

std::string forwardedProto(const Request& request) {
  if (!request.headers.has("X-Forwarded-Proto") || !fromTrustedProxy(request)) return "";
  return toLowerAscii(firstItem(request.headers.get("X-Forwarded-Proto")));
}

// Which requests the guards let through, as pure decisions on headers.
#include "auth/request_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

#include "server/client_address.hpp"

namespace {

// The path is fixed because crossOriginRefusal itself decides on method and headers. secure keeps
// its default, so the cases count as plain http unless a trusted X-Forwarded-Proto says otherwise.
Request requestWith(const std::string& method, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = method;
  // Matches the block put into trustedProxies below, so that list alone switches whether the
  // X-Forwarded- headers count.
  r.peerAddress = "127.0.0.1";
  EXPECT_TRUE(r.setTarget("/api/run"));
  for (auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

TEST(CrossOrigin, Decisions) {
  // Both sides are compared as name and port: a Host of panel.lab without a port and an Origin
  // ending in panel.lab:80 both give the key panel.lab:80. An Origin of null has no scheme
  // separator and is refused before any keys are compared.
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
  } cases[] = {
      // Reading is never refused; neither header means a script or curl.
      {"GET", {{"Host", "127.0.0.1:3334"}, {"Origin", "http://evil.example"}}, true},
      {"HEAD", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"OPTIONS", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"POST", {{"Host", "127.0.0.1:3334"}}, true},
      // Sec-Fetch-Site alone decides when present, whatever Origin says.
      {"POST", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}}, true},
      {"POST", {{"Sec-Fetch-Site", "none"}}, true},
      {"POST", {{"Host", "127.0.0.1:3334"}, {"Origin", "http://127.0.0.1:3334"}, {"Sec-Fetch-Site", "same-site"}},
       false},
      {"DELETE", {{"Sec-Fetch-Site", "cross-site"}}, false},
      // Origin against Host: scheme, name and port; default ports filled in.
      {"POST", {{"Host", "127.0.0.1:3334"}, {"Origin", "http://127.0.0.1:3334"}}, true},
      {"POST", {{"Host", "Panel.Lab:3334"}, {"Origin", "http://panel.lab:3334"}}, true},
      {"POST", {{"Host", "[::1]:3334"}, {"Origin", "http://[::1]:3334"}}, true},
      {"POST", {{"Host", "panel.lab"}, {"Origin", "http://panel.lab:80"}}, true},
      {"POST", {{"Host", "127.0.0.1:3334"}, {"Origin", "http://evil.example"}}, false},
      {"POST", {{"Host", "127.0.0.1:3334"}, {"Origin", "http://127.0.0.1:8080"}}, false},
      {"POST", {{"Host", "127.0.0.1:3334"}, {"Origin", "https://127.0.0.1:3334"}}, false},
      {"POST", {{"Host", "127.0.0.1:3334"}, {"Origin", "null"}}, false},
      {"PUT", {{"Origin", "http://127.0.0.1:3334"}}, false},
      // Behind a proxy: the name the browser used, as the proxy passes it on.
      {"POST",
       {{"Host", "127.0.0.1:3334"}, {"X-Forwarded-Host", "panel.lab:8080"}, {"Origin", "http://panel.lab:8080"}},
       true},
      {"POST",
       {{"Host", "panel.lab"},
        {"X-Forwarded-Host", "panel.lab"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "https://panel.lab"}},
       true},
      {"POST", {{"Host", "panel.lab"}, {"X-Forwarded-Proto", "https"}, {"Origin", "http://panel.lab"}}, false},
      {"POST", {{"Host", "127.0.0.1:3334"}, {"X-Forwarded-Host", "panel.lab"}, {"Origin", "http://evil.example"}},
       false},
  };
  // The proxy headers count from a trusted proxy only.
  trustedProxies = parseAddressBlocks("127.0.0.1");
  for (const Case& c : cases) {
    const Request r = requestWith(c.method, c.headers);
    // Many rows share the method POST, so the headers are spelled out to tell which one failed.
    std::string shown = c.method;
    for (const auto& [n, v] : c.headers) shown += " " + n + ": " + v + ";";
    EXPECT_EQ(!crossOriginRefusal(r).has_value(), c.passes) << shown;
  }
  trustedProxies.clear();
  for (const Case& c : cases) {
    const bool proxied = std::any_of(c.headers.begin(), c.headers.end(),
                                     [](const auto& h) { return h.first.starts_with("X-Forwarded-"); });
    // Rows refused in the first pass would prove nothing here, and rows without forwarded headers
    // do not depend on the list.
    if (!proxied || !c.passes) continue;
    EXPECT_TRUE(crossOriginRefusal(requestWith(c.method, c.headers)).has_value()) << c.headers.back().second;
  }
}

TEST(HostNames, OpenPanelAnswersOnlyToKnownNames) {
  const std::vector<std::string> machine = {"bench7", "bench7.lab.example", "bench7.local"};
  const std::vector<std::string> allowed = parseHostList(" Panel.Example. ,, other:8080 ");
  // The first item loses its blanks, capitals and trailing dot, the empty one between the commas
  // is dropped, and the last loses its port.
  EXPECT_EQ(allowed, (std::vector<std::string>{"panel.example", "other"}));
  // Names are compared whole, so bench7.evil gains nothing from starting with a machine name, and
  // an address followed by more labels is no IP literal. Brackets alone do not help either: what
  // is inside must parse as an address or be listed.
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:3334", true},
      {"192.168.1.20", true},
      {"[::1]:3334", true},
      {"[fe80::1]", true},
      {"localhost:3334", true},
      {"LOCALHOST.", true},
      {"bench7:3334", true},
      {"BENCH7.lab.example", true},
      {"bench7.local:3334", true},
      {"panel.example:3334", true},
      {"", true},
      {"attacker.example:3334", false},
      {"127.0.0.1.attacker.example", false},
      {"localhost.attacker.example", false},
      {"panel.example.attacker", false},
      {"bench7.evil", false},
      {"[not-an-address]:3334", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hostAllowed(c.host, machine, allowed), c.allowed) << c.host;
}

TEST(HostNames, MachineNamesIncludeTheShortAndLocalForms) {
  const std::vector<std::string> names = machineHostNames();
  // Stops the test here on an empty list, since front() below needs an element. It also means the
  // test needs a machine with a host name set.
  ASSERT_FALSE(names.empty());
  // The full host name is added first, so front() is that name. For bench7.lab.example the short
  // form is bench7; without a dot the search gives npos and substr keeps the whole name.
  const std::string shortName = names.front().substr(0, names.front().find('.'));
  EXPECT_NE(std::find(names.begin(), names.end(), shortName), names.end());
  // Built from the short form, so bench7.lab.example yields bench7.local and not
  // bench7.lab.example.local.
  EXPECT_NE(std::find(names.begin(), names.end(), shortName + ".local"), names.end());
}

}  // namespace

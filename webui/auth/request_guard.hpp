#pragma once
// Checks every request passes before routing, the login routes included:
// pages of other sites may not change anything here, and with the panel open
// (no password) a name that some other site's DNS points at us may not reach
// it either. Plus the headers that keep served bytes inert in a browser.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/request.hpp"
#include "server/router.hpp"

// Host names besides the machine's own that the open panel answers to, from
// ALLOWED_HOSTS in .env. Set once by start-up, read without a lock afterwards.
extern std::vector<std::string> allowedHosts;

// "a, B.example ,c:8080" -> {"a", "b.example", "c"}: lower case, ports, a
// trailing dot and blanks removed, empty items dropped.
std::vector<std::string> parseHostList(std::string_view text);

// Any method but GET, HEAD and OPTIONS may change state (a login counts).
bool mayChangeState(const Request& request);

// Why a request that may change state comes from another origin, or nullopt
// when it may pass:
// - Sec-Fetch-Site, when present, decides alone: "same-origin" and "none"
//   pass;
// - otherwise an Origin must name the scheme, host and port of the Host
//   header, or of X-Forwarded-Host when a trusted proxy set one (and the
//   scheme is X-Forwarded-Proto's when such a proxy set that);
// - with neither header (curl, scripts) the request passes.
std::optional<std::string> crossOriginRefusal(const Request& request);

// The name part of a Host header value ("[::1]:3334" -> "::1", "Example.:80"
// -> "example"); empty when there is none.
std::string hostName(std::string_view hostHeader);

// True when the open panel answers to this Host header: an IP literal,
// "localhost", one of machineNames, or one of allowed (all lower case). An
// empty or missing Host passes: only browsers are led here by a foreign name,
// and browsers always send one.
bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& machineNames,
                 const std::vector<std::string>& allowed);

// This machine's own names, lower case: the host name, its short form, its
// fully qualified form, and the short form with ".local".
std::vector<std::string> machineHostNames();

// 403 for a request from another origin that may change state (JSON
// {"error"} under /api/, plain text elsewhere).
bool crossOriginGuard(Reply& reply, const Request& request);
// 403, saying how to allow the name, for a Host the panel does not answer
// to. Without a password every request is checked; with one, only requests
// that may change state (logins included), since reading needs the session
// cookie, which belongs to the real name.
bool hostNameGuard(Reply& reply, const Request& request);
// Never answers: a recorded file under /data/ is sandboxed (it can never run
// script in the panel's origin), and front-end pages refuse to be framed.
bool contentPolicyGuard(Reply& reply, const Request& request);

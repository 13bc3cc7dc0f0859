#pragma once
// Plain HTTP on the TLS port: the request is sent to the same place over
// https, and nothing else is answered in clear.
#include <string>
#include <string_view>

#include "server/connection.hpp"

// The https URL of the same host and resource: the Host header (or the
// address the client reached, with port, when it sent none) and the target's
// path and query. Empty when the host is not a plain host name or address.
std::string tlsRedirectTarget(std::string_view host, std::string_view rawPath, std::string_view rawQuery,
                              bool hasQuery);

// Answers the complete head in c.pending with 308 to its https URL, or 400
// when there is no usable host.
void answerWithTlsRedirect(Connection& c, unsigned short port);

#pragma once
// Runs one program and relays its standard output and standard error, line
// by line, to the client as an event stream carried by the reply.
#include <string>
#include <string_view>
#include <vector>

#include "server/reply.hpp"

// Call as the handler's last step, with nothing yet written to the reply.
// Returns once the child has ended and been waited for (or could not start);
// every outcome is told to the client inside the stream.
void streamCommand(Reply& reply, const std::string& program, const std::vector<std::string>& args,
                   std::string_view echoText);

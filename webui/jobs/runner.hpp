#pragma once
// Runs one program and relays its standard output and standard error, line
// by line, to the client as an event stream carried by the reply.
#include <string>
#include <string_view>
#include <vector>

#include "server/reply.hpp"
#include "jobs/registry.hpp"

// The reply header that names the job a stream belongs to.
inline constexpr const char* kJobIdHeader = "X-Job-Id";

// Call as the handler's last step, with nothing yet written to the reply.
// Returns once the child has ended and been waited for (or could not start);
// every outcome is told to the client inside the stream. The job, registered
// by the caller, gets every line and the end, whether the client stays or not.
void streamCommand(Reply& reply, Job& job, const std::string& program, const std::vector<std::string>& args,
                   std::string_view echoText);

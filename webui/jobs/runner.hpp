#pragma once
// Runs one job's program and turns what it writes into the job's line
// events, line by line from its standard output and standard error, then its
// end. It publishes and writes the job's log; it never writes to a reply.
#include <string>
#include <vector>

#include "jobs/registry.hpp"

// Returns once the child has ended and been waited for (or could not start);
// every outcome is the job's end event.
void runJob(Job& job, const std::string& program, const std::vector<std::string>& args);

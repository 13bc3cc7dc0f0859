#pragma once
// The inputs of the run and deploy endpoints, decoded and checked.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct RunRequest {
  std::vector<std::string> cmd;  // program, then its arguments
};

// The first JSON value of the body. A null body or a null/missing "cmd"
// gives an empty list; a null element an empty text.
Result<RunRequest> decodeRunRequest(std::string_view body);

// A board host as the deploy step may take it on its command line: at most
// 253 of [A-Za-z0-9._:-], not beginning with "-" (it would read as an option).
bool validDeployHost(std::string_view host);

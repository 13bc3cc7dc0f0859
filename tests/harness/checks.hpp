#pragma once
// Checks that several black-box tests make.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace harness {

// A request with this method at target is answered 405 in the server's
// plain-text form (HEAD without a body).
void expectMethodNotAllowed(std::string_view method, std::string_view target);

// The permission bits of path (not following a link); 0 when it is missing.
mode_t modeOf(const std::string& path);

// This process's umask, left as it was.
mode_t currentUmask();

}  // namespace harness

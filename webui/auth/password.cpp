#include "auth/password.hpp"

#include <cstddef>

#include "auth/auth.hpp"

std::string authPassword;

bool passwordMatches(std::string_view given) {
  const std::string_view secret = authPassword;
  if (secret.empty()) return given.empty();  // nothing secret to protect
  std::size_t diff = secret.size() ^ given.size();
  // With equal lengths i % size is i, so every byte is compared; otherwise
  // diff is already non-zero and the loop only keeps the timing even.
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(secret[i % secret.size()]);
  }
  return diff == 0;
}

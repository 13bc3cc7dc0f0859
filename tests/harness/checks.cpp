/*
 * Checks for a refused method's plain-text 405 reply and reads permission bits and the umask.
 */
#include "harness/checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness/client.hpp"

namespace harness {

void expectMethodNotAllowed(std::string_view method, std::string_view target) {
  SCOPED_TRACE(std::string(method) + " " + std::string(target));
  const Response r = method == "HEAD" ? head(target) : request(method, target);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  if (method != "HEAD") {
    EXPECT_EQ(r.body, "Method Not Allowed\n");
  }
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

mode_t currentUmask() {
  // The umask can only be read by replacing it, so it is set to 0 and put back at once.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace harness

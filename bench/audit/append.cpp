// The cost of one audit entry on the request path: audit::record for a
// password-protected panel (the session hashed, the entry formatted, one
// write, the event published), against the floor of one bare O_APPEND write
// of a line of the same length. Prints one row per round and the medians.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "audit/audit.hpp"
#include "base/fsutil.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double microsPerEntry(Clock::duration d, int n) {
  return std::chrono::duration<double, std::micro>(d).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  Request request;
  request.method = "POST";
  request.setTarget("/api/kill");
  request.peerAddress = "127.0.0.1";
  request.headers.add("Cookie", "auth_token=" + std::string(64, 'a'));
  std::vector<double> recordUs, floorUs;
  for (int round = 1; round <= rounds; ++round) {
    char tmpl[] = "/tmp/bench-audit-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    audit::openAuditTrail(true, dir + "/audit.log");
    auto start = Clock::now();
    for (int i = 0; i < entries; ++i) {
      audit::record(request, "kill", audit::Outcome::Ok,
                    json::Object{{"host", "rp-bench-07"}, {"user", "root"}});
    }
    recordUs.push_back(microsPerEntry(Clock::now() - start, entries));

    // The floor writes lines as long as the entries just written.
    const std::string line(readFile(dir + "/audit.log").value().find('\n') + 1, 'x');
    const int fd = ::open((dir + "/floor.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    start = Clock::now();
    for (int i = 0; i < entries; ++i) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
    floorUs.push_back(microsPerEntry(Clock::now() - start, entries));
    ::close(fd);
    std::printf("round %d: audit::record %.2f us/entry, bare write %.2f us/entry (%zu-byte lines)\n", round,
                recordUs.back(), floorUs.back(), line.size());
    (void)removeAll(dir);
  }
  std::printf(
      "median of %d rounds x %d entries: audit::record %.2f us/entry, bare write %.2f us/entry, ratio %.2f\n",
      rounds, entries, median(recordUs), median(floorUs), median(recordUs) / median(floorUs));
  return 0;
}

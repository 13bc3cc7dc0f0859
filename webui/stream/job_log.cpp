#include "stream/job_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace {

// Room kept free below the cap for the note and the final line.
constexpr std::uint64_t kTailRoom = 4096;

void writeLine(JobLog& log, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  if (failed(writeAll(log.fd, buf))) {
    // A full disk or a broken file: the log ends here, the job goes on.
    ::close(log.fd);
    log.fd = -1;
    return;
  }
  log.bytes += buf.size();
}

}  // namespace

Error openJobLog(JobLog& log, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error{errno, fileError("open", path, errno)};
  log.fd = fd;
  log.bytes = 0;
  log.cut = false;
  log.linesLeftOut = 0;
  return {};
}

void appendJobLog(JobLog& log, std::string_view line) {
  if (log.fd < 0) return;
  if (log.cut) {
    log.linesLeftOut++;
    return;
  }
  const std::uint64_t room = log.cap - std::min(kTailRoom, log.cap / 2);
  if (log.bytes + line.size() + 1 > room) {
    log.cut = true;
    log.linesLeftOut++;
    const std::string size = log.cap >= (1u << 20) ? std::to_string(log.cap >> 20) + " MiB"
                                                   : std::to_string(log.cap) + " bytes";
    writeLine(log, "[log cut here: a job's log keeps at most " + size + "; the rest of the output was left out]");
    return;
  }
  writeLine(log, line);
}

void closeJobLog(JobLog& log, std::string_view finalLine) {
  if (log.fd < 0) return;
  if (log.cut) writeLine(log, "[" + std::to_string(log.linesLeftOut) + " lines left out]");
  // The final line is cut to the room left, so the cap holds.
  std::string_view last = finalLine.substr(0, std::min(kTailRoom, log.cap / 2) / 2);
  writeLine(log, last);
  ::close(log.fd);
  log.fd = -1;
}

#include "jobs/job_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace {

// Room kept free below the cap for the note and the final line.
constexpr std::uint64_t kTailRoom = 4096;

void writeLine(JobLog& log, std::string_view line) {
  log.pending.append(line);
  log.pending += '\n';
}

// Where the next line begins in the file.
std::uint64_t nextOffset(const JobLog& log) { return log.bytes + log.pending.size(); }

LogSpan finishSpan(LogSpan span, std::uint64_t start) {
  span.offset = static_cast<off_t>(start);
  return span;
}

}  // namespace

Error openJobLog(JobLog& log, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error{errno, fileError("open", path, errno)};
  log.fd = fd;
  log.bytes = 0;
  log.cut = false;
  log.linesLeftOut = 0;
  log.pending.clear();
  log.pendingLines = 0;
  {
    std::lock_guard lk(log.indexMu);
    log.index.clear();
  }
  log.lines.store(0, std::memory_order_release);
  log.growing.store(true, std::memory_order_release);
  return {};
}

void appendJobLog(JobLog& log, std::string_view line) {
  if (log.fd < 0) return;
  if (log.cut) {
    log.linesLeftOut++;
    return;
  }
  const std::uint64_t room = log.cap - std::min(kTailRoom, log.cap / 2);
  if (nextOffset(log) + line.size() + 1 > room) {
    log.cut = true;
    // The lines before the cut are counted before readers learn the count is final.
    flushJobLog(log);
    log.growing.store(false, std::memory_order_release);
    log.linesLeftOut++;
    const std::string size = log.cap >= (1u << 20) ? std::to_string(log.cap >> 20) + " MiB"
                                                   : std::to_string(log.cap) + " bytes";
    writeLine(log, "[log cut here: a job's log keeps at most " + size + "; the rest of the output was left out]");
    return;
  }
  const std::uint64_t n = log.lines.load(std::memory_order_relaxed) + log.pendingLines;
  if (n % kLogIndexStep == 0) {
    std::lock_guard lk(log.indexMu);
    log.index.push_back(nextOffset(log));
  }
  writeLine(log, line);
  log.pendingLines++;
}

void flushJobLog(JobLog& log) {
  if (log.fd < 0 || log.pending.empty()) return;
  if (failed(writeAll(log.fd, log.pending))) {
    // A full disk or a broken file: the log ends here, the job goes on.
    log.growing.store(false, std::memory_order_release);
    ::close(log.fd);
    log.fd = -1;
  } else {
    log.bytes += log.pending.size();
    // Counted once they are in the file, so a reader never looks for a line
    // too early.
    log.lines.store(log.lines.load(std::memory_order_relaxed) + log.pendingLines, std::memory_order_release);
  }
  log.pending.clear();
  log.pendingLines = 0;
}

void closeJobLog(JobLog& log, std::string_view finalLine) {
  flushJobLog(log);
  log.growing.store(false, std::memory_order_release);
  if (log.fd < 0) return;
  if (log.cut) writeLine(log, "[" + std::to_string(log.linesLeftOut) + " lines left out]");
  // The final line is cut to the room left, so the cap holds.
  std::string_view last = finalLine.substr(0, std::min(kTailRoom, log.cap / 2) / 2);
  writeLine(log, last);
  // The final lines are not numbered output.
  if (failed(writeAll(log.fd, log.pending))) log.growing.store(false, std::memory_order_release);
  log.pending.clear();
  ::close(log.fd);
  log.fd = -1;
}

Result<LogSpan> findLogLines(JobLog& log, int readFd, std::uint64_t first, std::uint64_t last,
                             std::size_t maxBytes) {
  LogSpan span;
  // The flag before the count: once it reads false, the count is final.
  span.growing = log.growing.load(std::memory_order_acquire);
  span.held = log.lines.load(std::memory_order_acquire);
  if (first > last || first >= span.held) return span;
  last = std::min(last, span.held - 1);

  std::uint64_t line = 0;
  std::uint64_t pos = 0;
  {
    std::lock_guard lk(log.indexMu);
    if (!log.index.empty()) {
      const std::size_t k = std::min<std::size_t>(first / kLogIndexStep, log.index.size() - 1);
      line = k * kLogIndexStep;
      pos = log.index[k];
    }
  }
  // Walk the file from the indexed line: find where `first` begins, then
  // where the span ends.
  std::vector<char> buf(64 * 1024);
  std::uint64_t start = line == first ? pos : 0;
  bool started = line == first;
  for (;;) {
    const ssize_t n = ::pread(readFd, buf.data(), buf.size(), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{errno, fileError("read", "job log", errno)};
    if (n == 0) break;  // cannot happen for counted lines; ends what was found
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) {
        p = end;
        break;
      }
      const std::uint64_t lineEnd = pos + static_cast<std::uint64_t>(nl - buf.data()) + 1;
      p = nl + 1;
      if (!started) {
        if (++line == first) {
          started = true;
          start = lineEnd;
        }
        continue;
      }
      // Line `line` ends here: take it if it fits (the first always does).
      if (span.count > 0 && lineEnd - start > maxBytes) return finishSpan(span, start);
      span.length = static_cast<std::size_t>(lineEnd - start);
      span.count++;
      if (line++ == last) return finishSpan(span, start);
    }
    pos += static_cast<std::uint64_t>(n);
  }
  return finishSpan(span, start);
}

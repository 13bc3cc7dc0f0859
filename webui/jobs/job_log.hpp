#pragma once
// The log file of one job: its echo line, every output line and its final
// event's text, one per line, bytes unchanged. Lines gather in memory and go
// to the file with one write per flush, which the runner does once per read
// of the child's pipes. It is capped: once the next
// line would pass the cap, one note marks the cut and later output is left
// out; the final line is always written.
//
// Lines are numbered from 0, the echo line, so output line n of the job is
// line n of its log. While the job runs, other threads may look up where a
// range of those lines lies in the file (a reader that fell behind the job's
// event stream catches up from the log); a sparse index of line offsets
// keeps that from reading the file from its start.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

inline constexpr std::uint64_t kLogCap = 64ull << 20;
// Every this many lines the index notes where the next one begins.
inline constexpr std::uint64_t kLogIndexStep = 1024;

struct JobLog {
  // Only the thread that writes the log touches these.
  int fd = -1;
  std::uint64_t bytes = 0;
  std::uint64_t cap = kLogCap;
  bool cut = false;
  std::uint64_t linesLeftOut = 0;
  std::string pending;             // lines not yet written
  std::uint64_t pendingLines = 0;  // numbered lines among them

  // Read by other threads too.
  std::atomic<std::uint64_t> lines{0};  // numbered lines in the file (the echo line included)
  std::atomic<bool> growing{false};     // more numbered lines may still come
  std::mutex indexMu;
  std::vector<std::uint64_t> index;  // index[k]: offset of line k * kLogIndexStep
};

// Creates (or truncates) the file, mode 0644.
Error openJobLog(JobLog& log, const std::string& path);
void appendJobLog(JobLog& log, std::string_view line);
// Writes the lines gathered since the last flush.
void flushJobLog(JobLog& log);
// Flushes, writes the final line (and how much was left out, if anything was) and
// closes the file.
void closeJobLog(JobLog& log, std::string_view finalLine);

// Where lines [first, last] of the log lie in the file, or as many of them
// from `first` as are there and fit into maxBytes (one line at least).
// `readFd` is the log opened for reading.
struct LogSpan {
  off_t offset = 0;
  std::size_t length = 0;
  std::uint64_t count = 0;  // lines in the span
  std::uint64_t held = 0;   // numbered lines the file holds now
  bool growing = false;     // lines after `held` may still come
};
Result<LogSpan> findLogLines(JobLog& log, int readFd, std::uint64_t first, std::uint64_t last,
                             std::size_t maxBytes);

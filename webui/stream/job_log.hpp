#pragma once
// The log file of one job: its echo line, every output line and its final
// event's text, one per line, bytes unchanged. It is capped: once the next
// line would pass the cap, one note marks the cut and later output is left
// out; the final line is always written.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

inline constexpr std::uint64_t kLogCap = 64ull << 20;

struct JobLog {
  int fd = -1;
  std::uint64_t bytes = 0;
  std::uint64_t cap = kLogCap;
  bool cut = false;
  std::uint64_t linesLeftOut = 0;
};

// Creates (or truncates) the file, mode 0644.
Error openJobLog(JobLog& log, const std::string& path);
void appendJobLog(JobLog& log, std::string_view line);
// Writes the final line (and how much was left out, if anything was) and
// closes the file.
void closeJobLog(JobLog& log, std::string_view finalLine);

#pragma once
// A search through the whole log file of a job: the lines whose visible text
// (what a console shows: the part after the last carriage return, without
// colour and cursor codes) holds a plain text or matches a regular
// expression. Lines come back as they stand in the log, colour codes and
// all, with their line numbers (0 is the echo line, n the job's output line
// n). The reply is bounded in matches, in bytes and in time, and says where
// a search that was cut can go on.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_regex.hpp"
#include "base/result.hpp"

struct LogQuery {
  std::string text;
  bool regex = false;
  bool matchCase = false;
  std::uint64_t from = 0;    // first line looked at
  std::size_t limit = 1000;  // matches at most
};

struct SearchLimits {
  std::size_t replyBytes = 4u << 20;  // line text in one reply
  std::chrono::milliseconds time{5000};
  // Lines are looked at up to this many bytes; the runner keeps lines far
  // shorter, but a log is a file and may hold anything.
  std::size_t lineBytes = 1u << 20;
};

inline constexpr std::size_t kMaxSearchLimit = 10000;
inline constexpr std::size_t kMaxQueryBytes = 1000;

struct LogMatch {
  std::uint64_t line = 0;
  std::string text;
};

struct LogSearch {
  std::vector<LogMatch> matches;
  std::uint64_t scanned = 0;  // lines looked at
  // Why the search stopped before the end of the log: "matches" (the limit
  // was reached), "bytes" or "time"; empty when it read the whole log.
  std::string cut;
  std::uint64_t next = 0;  // where a cut search goes on
};

// A query made ready to run; the error says why a pattern cannot be run.
struct LineMatcher {
  bool plain = false;
  std::string needle;      // plain: case-sensitive, or ASCII in small letters
  bool foldAscii = false;  // plain without case: lines are compared in small ASCII letters
  lineregex::Program program;
};
Result<LineMatcher> makeMatcher(const LogQuery& query);

// What a console shows of a line.
std::string visibleText(std::string_view line);

// Searches the file open at fd from its start (lines before query.from are
// counted, not looked at).
Result<LogSearch> searchLog(int fd, const LogQuery& query, const LineMatcher& matcher,
                            const SearchLimits& limits = {});

// {"matches":[{"line","text"}],"scanned","cut":text or null,"next":line or null}
std::string logSearchJSON(const LogSearch& search);

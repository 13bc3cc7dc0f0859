#pragma once
// The last probes of each board, in memory: what the monitor and the
// on-demand check found, when, and how long each probe took. Operators read
// a board's recent record from it (is it flapping? since when is it
// offline?) without a file or a database; a restart starts it afresh.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fleet/board_events.hpp"
#include "server/router.hpp"

inline constexpr std::size_t kHistoryPerBoard = 100;
// Boards kept at most: a list that is replaced again and again must not
// grow the history without bound. The board probed longest ago goes first.
inline constexpr std::size_t kHistoryBoards = 1000;
// An ssh error can carry a long banner or script output; its start says
// what went wrong.
inline constexpr std::size_t kHistoryErrorBytes = 512;

// One probe as the history keeps it: compact JSON
// {"time","status","tx_status","seconds","source"} and "error" when it failed.
std::string historyEntry(const BoardProbe& probe);

class BoardHistory {
 public:
  explicit BoardHistory(std::size_t perBoard = kHistoryPerBoard, std::size_t boards = kHistoryBoards)
      : perBoard_(perBoard), maxBoards_(boards) {}
  BoardHistory(const BoardHistory&) = delete;
  BoardHistory& operator=(const BoardHistory&) = delete;

  void add(const BoardProbe& probe);

  struct Board {
    RemoteTarget target;
    std::vector<std::string> entries;  // oldest first, as historyEntry
  };
  // Every board (or only `only`), by host and then user, each with its
  // newest `limit` entries.
  std::vector<Board> boards(std::size_t limit, const std::optional<RemoteTarget>& only = std::nullopt) const;

 private:
  struct Kept {
    RemoteTarget target;
    std::deque<std::string> entries;
    std::uint64_t touched = 0;  // order of the newest probe, for eviction
  };
  std::size_t perBoard_;
  std::size_t maxBoards_;
  mutable std::mutex mutex_;
  std::map<std::string, Kept> boards_;  // by host, NUL, user
  std::uint64_t clock_ = 0;
};

// The process's history, fed by the monitor and the check endpoint.
extern BoardHistory boardHistory;

// {"kept": N, "boards": [{"host","user","entries":[...]}]}
std::string historyJSON(const std::vector<BoardHistory::Board>& boards, std::size_t kept);

// GET /api/monitor/history: every board's history; ?host=&user= for one
// board, ?limit=N for the newest N entries of each.
void boardHistoryHandler(Reply& reply, const Request& request);

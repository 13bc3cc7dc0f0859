/*
 * Keeps the latest probes of each board in memory and answers requests for them. Each probe is
 * turned into JSON once, when it is added, and replies only join the stored texts. A mutex guards
 * the boards, and readers get copies, so a reply is built without holding it. Both the entries per
 * board and the number of boards are bounded.
 */
#include "fleet/board_history.hpp"

#include <algorithm>
#include <charconv>

#include "base/json.hpp"
#include "server/replies.hpp"

BoardHistory boardHistory;

namespace {

// The NUL keeps pairs apart that would otherwise join to the same text, such as "ab" + "c" and "a"
// + "bc".
std::string keyOf(const RemoteTarget& target) { return target.host + '\0' + target.user; }

// At most `max` bytes, cut before a UTF-8 character that would not fit.
std::string_view clipped(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte cut off, in range because the text is longer than max. While it is a
  // continuation byte the cut would split a character, so it moves back: "aé" (3 bytes) with max 2
  // gives "a".
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return text.substr(0, n);
}

}  // namespace

std::string historyEntry(const BoardProbe& probe) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("time");
  w.string(probe.time);
  w.key("status");
  w.string(probe.result.status);
  w.key("tx_status");
  w.string(probe.result.txStatus);
  w.key("seconds");
  w.number(probe.seconds);
  w.key("source");
  w.string(probe.source);
  if (!probe.result.error.empty()) {
    w.key("error");
    w.string(clipped(probe.result.error, kHistoryErrorBytes));
  }
  w.endObject();
  return out;
}

void BoardHistory::add(const BoardProbe& probe) {
  // Serialised before the lock is taken, so other threads wait only for the insertion.
  std::string entry = historyEntry(probe);
  const std::lock_guard lock(mutex_);
  auto [it, added] = boards_.try_emplace(keyOf(probe.target));
  Kept& kept = it->second;
  if (added) kept.target = probe.target;
  kept.entries.push_back(std::move(entry));
  while (kept.entries.size() > perBoard_) kept.entries.pop_front();
  kept.touched = ++clock_;
  // Only a new board can push the count over the limit, so one eviction is enough. The new board
  // has just received the highest clock value, so the one dropped is the board that has gone
  // longest without a probe.
  if (added && boards_.size() > maxBoards_) {
    auto oldest = std::min_element(boards_.begin(), boards_.end(), [](const auto& a, const auto& b) {
      return a.second.touched < b.second.touched;
    });
    boards_.erase(oldest);
  }
}

std::vector<BoardHistory::Board> BoardHistory::boards(std::size_t limit,
                                                      const std::optional<RemoteTarget>& only) const {
  std::vector<Board> out;
  const auto take = [&](const Kept& kept) {
    const std::size_t n = std::min(limit, kept.entries.size());
    // Takes the last n entries, oldest of them first; a limit above what is stored gives them all.
    out.push_back({kept.target, {kept.entries.end() - static_cast<std::ptrdiff_t>(n), kept.entries.end()}});
  };
  const std::lock_guard lock(mutex_);
  if (only) {
    const auto it = boards_.find(keyOf(*only));
    if (it != boards_.end()) take(it->second);
    return out;
  }
  out.reserve(boards_.size());
  for (const auto& [key, kept] : boards_) take(kept);
  return out;
}

std::string historyJSON(const std::vector<BoardHistory::Board>& boards, std::size_t kept) {
  std::string out = "{\"kept\":";
  out += std::to_string(kept);
  out += ",\"boards\":[";
  for (std::size_t i = 0; i < boards.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"host\":";
    json::Writer(out).string(boards[i].target.host);
    out += ",\"user\":";
    json::Writer(out).string(boards[i].target.user);
    out += ",\"entries\":[";
    for (std::size_t k = 0; k < boards[i].entries.size(); ++k) {
      if (k > 0) out += ',';
      // Already a complete JSON object from historyEntry, so it is appended as it is; writing it
      // as a string would quote it again.
      out += boards[i].entries[k];
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

void boardHistoryHandler(Reply& reply, const Request& request) {
  std::size_t limit = kHistoryPerBoard;
  if (const auto text = request.queryValue("limit")) {
    std::size_t n = 0;
    const char* end = text->data() + text->size();
    const auto [stop, ec] = std::from_chars(text->data(), end, n);
    // stop != end refuses trailing text such as "12x", and ec covers non-numbers, a minus sign and
    // values too large for size_t.
    if (text->empty() || ec != std::errc{} || stop != end || n == 0 || n > kHistoryPerBoard) {
      replyError(reply, 400, "limit must be a whole number from 1 to " + std::to_string(kHistoryPerBoard));
      return;
    }
    limit = n;
  }
  const auto host = request.queryValue("host");
  const auto user = request.queryValue("user");
  // Once the first test has passed, both are present or both absent, so checking host alone makes
  // it valid to read user.
  if (host.has_value() != user.has_value() || (host && (host->empty() || user->empty()))) {
    replyError(reply, 400, "host and user name one board: give both, or neither for every board");
    return;
  }
  std::optional<RemoteTarget> only;
  if (host) only = RemoteTarget{*host, *user};
  replyJSONText(reply, historyJSON(boardHistory.boards(limit, only), kHistoryPerBoard));
}

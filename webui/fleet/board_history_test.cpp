/*
 * Tests the in-memory probe history through its public calls: probes go in with add and are read
 * back with boards or as the JSON text of historyEntry. Each probe gets a time of "t" plus its
 * number, so a test can tell by that label which probes survived a limit. The history objects are
 * local to each test, with limits passed to the constructor, so the tests share no state.
 */
#include "fleet/board_history.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace {

BoardProbe probe(const std::string& host, int n, std::string error = "") {
  return {.target = {host, "root"},
          .result = {.status = error.empty() ? "standby" : "offline",
                     .txStatus = "idle",
                     .error = std::move(error)},
          .lastChecked = "2026-12-18 10:00:00",
          .time = "t" + std::to_string(n),
          .seconds = 0.25,
          .source = "monitor"};
}

std::string timeOf(const std::string& entry) {
  return json::parseDocument(entry).value().asObject().at("time").asString();
}

TEST(BoardHistory, KeepsTheNewestProbesOfEachBoardOldestFirst) {
  BoardHistory history(100, 10);
  // Five more probes than the limit of 100: t1 to t5 drop out, which leaves t6 as the oldest entry
  // and t105 as the newest.
  for (int n = 1; n <= 105; ++n) history.add(probe("rp-a", n));
  history.add(probe("rp-b", 1));

  auto boards = history.boards(100);
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0].target.host, "rp-a");
  ASSERT_EQ(boards[0].entries.size(), 100u);
  EXPECT_EQ(timeOf(boards[0].entries.front()), "t6");
  EXPECT_EQ(timeOf(boards[0].entries.back()), "t105");
  EXPECT_EQ(boards[1].entries.size(), 1u);

  // The newest few, and one board alone; a board never probed has none.
  boards = history.boards(3, RemoteTarget{"rp-a", "root"});
  ASSERT_EQ(boards.size(), 1u);
  ASSERT_EQ(boards[0].entries.size(), 3u);
  EXPECT_EQ(timeOf(boards[0].entries.front()), "t103");
  // The user is part of a board's identity, so the same host under another user finds nothing.
  EXPECT_TRUE(history.boards(3, RemoteTarget{"rp-a", "pi"}).empty());
}

TEST(BoardHistory, TheBoardProbedLongestAgoMakesRoomForANewOne) {
  BoardHistory history(5, 2);
  history.add(probe("rp-a", 1));
  history.add(probe("rp-b", 1));
  history.add(probe("rp-a", 2));  // rp-b is now the one probed longest ago
  history.add(probe("rp-c", 1));
  const auto boards = history.boards(5);
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0].target.host, "rp-a");
  EXPECT_EQ(boards[0].entries.size(), 2u);
  EXPECT_EQ(boards[1].target.host, "rp-c");
}

TEST(BoardHistory, EntryCarriesTheProbeAndAClippedError) {
  EXPECT_EQ(historyEntry(probe("rp-a", 1)),
            R"({"time":"t1","status":"standby","tx_status":"idle","seconds":0.25,"source":"monitor"})");
  // A long error is cut, never inside a UTF-8 character.
  std::string longError = "x";
  // Each "é" takes two bytes, so after the leading "x" a character straddles byte 512. Cutting
  // before it keeps 1 + 255 * 2 = 511 bytes, one less than the limit.
  for (std::size_t i = 0; i < kHistoryErrorBytes; ++i) longError += "é";
  const json::Value entry = json::parseDocument(historyEntry(probe("rp-a", 2, longError))).value();
  const std::string kept = entry.asObject().at("error").asString();
  EXPECT_EQ(kept.size(), kHistoryErrorBytes - 1);
  EXPECT_EQ(kept.find("\xEF\xBF\xBD"), std::string::npos);  // no replacement character
  EXPECT_EQ(entry.asObject().at("status").asString(), "offline");
}

}  // namespace

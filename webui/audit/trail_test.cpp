#include "audit/trail.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/json.hpp"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/audit-trail-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { removeAll(path); }
};

std::vector<std::uint64_t> ids(const audit::Page& page) {
  std::vector<std::uint64_t> out;
  for (const std::string& e : page.entries) out.push_back(audit::entryId(e).value());
  return out;
}

std::uint64_t appendOne(audit::Trail& trail, int n) {
  return trail.append("{\"action\":\"test\",\"n\":" + std::to_string(n) + "}", "2026-12-18T05:00:00.000Z");
}

// Small files, so that a few entries rotate: each entry below is 66 bytes,
// two fit in a file.
constexpr audit::TrailLimits kSmall{.maxFileBytes = 140, .keptFiles = 3};

TEST(AuditTrail, IdsGoOnAcrossReopeningAndRotationAndPagesReachTheOldestKept) {
  TempDir dir;
  const std::string path = dir.path + "/audit.log";
  {
    audit::Trail trail(path, kSmall);
    trail.open();
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(appendOne(trail, i), static_cast<std::uint64_t>(i));
  }
  audit::Trail trail(path, kSmall);
  trail.open();
  EXPECT_EQ(trail.lastId(), 4u);
  for (int i = 5; i <= 9; ++i) EXPECT_EQ(appendOne(trail, i), static_cast<std::uint64_t>(i));

  // Two entries per file, three files kept: 1 to 4 are gone.
  struct stat st {};
  EXPECT_EQ(::stat((path + ".3").c_str(), &st), -1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::stat(trail.fileName(i).c_str(), &st), 0) << i;
    EXPECT_LE(st.st_size, 140) << i;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  struct Case {
    std::optional<std::uint64_t> before;
    std::size_t limit;
    std::vector<std::uint64_t> ids;
    std::optional<std::uint64_t> next;
  };
  const Case cases[] = {
      {std::nullopt, 100, {9, 8, 7, 6, 5}, std::nullopt},
      {std::nullopt, 4, {9, 8, 7, 6}, 6},
      {6, 4, {5}, std::nullopt},
      {8, 2, {7, 6}, 6},
      {5, 10, {}, std::nullopt},
      {1000, 1, {9}, 9},
  };
  for (const Case& c : cases) {
    const audit::Page page = trail.read(c.before, c.limit);
    EXPECT_EQ(ids(page), c.ids) << c.before.value_or(0) << "/" << c.limit;
    EXPECT_EQ(page.next, c.next) << c.before.value_or(0) << "/" << c.limit;
  }
  // Each entry is a whole JSON object with the id and time first.
  const audit::Page page = trail.read(std::nullopt, 1);
  EXPECT_EQ(page.entries.front(), R"({"id":9,"time":"2026-12-18T05:00:00.000Z","action":"test","n":9})");
}

// A crash in the middle of a write leaves a torn last line: its id is not
// given out again, the next entry starts a line of its own, and paging
// passes over the torn one.
TEST(AuditTrail, ATornLastLineIsClosedAndItsIdNotReused) {
  TempDir dir;
  const std::string path = dir.path + "/audit.log";
  ASSERT_FALSE(failed(writeFileAtomic(path, "{\"id\":1,\"time\":\"t\",\"action\":\"a\"}\n{\"id\":2,\"ti")));
  audit::Trail trail(path);
  trail.open();
  EXPECT_EQ(appendOne(trail, 3), 3u);
  EXPECT_EQ(ids(trail.read(std::nullopt, 10)), (std::vector<std::uint64_t>{3, 1}));
  const std::string text = readFile(path).value();
  EXPECT_TRUE(text.ends_with(
      "\n{\"id\":2,\"ti\n{\"id\":3,\"time\":\"2026-12-18T05:00:00.000Z\",\"action\":\"test\",\"n\":3}\n"))
      << text;
}

// A trail that cannot be written never stops the action: ids still count
// up and every entry still reaches the sink (the bus).
TEST(AuditTrail, AnUnwritableTrailStillHandsOutIdsAndEntries) {
  TempDir dir;
  std::vector<std::string> published;
  audit::Trail trail(dir.path + "/missing/audit.log", {},
                     [&](std::string_view e) { published.emplace_back(e); });
  trail.open();
  EXPECT_EQ(appendOne(trail, 1), 1u);
  EXPECT_EQ(appendOne(trail, 2), 2u);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_TRUE(json::parseDocument(published[1]).ok());
  EXPECT_EQ(audit::entryId(published[1]), 2u);
  EXPECT_TRUE(trail.read(std::nullopt, 10).entries.empty());
}

}  // namespace

/*
 * Checks the version history on a real temporary folder: which versions the bounds drop, what a
 * kept version reads back as, which id texts parse, and how failures come out. Each test gets its
 * own root, removed afterwards, and the history folder below it does not exist until something is
 * put there. Several checks compare ids, which start at 1 in a folder without versions.
 */
#include "files/config_history.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"

namespace fs = std::filesystem;

namespace {

class ConfigHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the Xs in place, so this has to be a writable array.
    char tmpl[] = "/tmp/config-history-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/history";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> out;
    const auto listed = listConfigVersions(dir_);
    // ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence ADD_FAILURE.
    if (!listed) ADD_FAILURE() << listed.error().message;
    if (listed) {
      for (const ConfigVersion& v : *listed) out.push_back(v.id);
    }
    return out;
  }

  std::string root_;
  std::string dir_;
};

TEST_F(ConfigHistoryTest, OldestVersionsGoFirstOnceABoundIsPassed) {
  struct Case {
    const char* what;
    HistoryBounds bounds;
    std::vector<std::size_t> sizes;   // kept in this order
    std::vector<std::uint64_t> left;  // newest first
  };
  // In the bytes case the third version makes 4 + 4 + 4 = 12, over 10, so id 1 goes; 6 bytes in 3
  // versions meet both bounds exactly and all stay.
  const Case cases[] = {
      {"count", {3, 1000}, {1, 1, 1, 1, 1}, {5, 4, 3}},
      {"bytes", {100, 10}, {4, 4, 4}, {3, 2}},
      {"exactly at both bounds", {3, 6}, {2, 2, 2}, {3, 2, 1}},
      // A small old version is not kept past a larger newer one that was dropped.
      {"bytes, oldest first", {100, 10}, {1, 5, 6}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the ids would go on from the previous case and no longer match the expected
    // ones.
    fs::remove_all(dir_);
    for (std::size_t size : c.sizes)
      ASSERT_TRUE(keepConfigVersion(dir_, std::string(size, 'x'), 1000, c.bounds));
    EXPECT_EQ(ids(), c.left);
  }
}

TEST_F(ConfigHistoryTest, AVersionKeepsItsBytesDigestAndSaveTime) {
  const std::string doc = "[\n  {\n    \"a\": 1\n  }\n]";
  // The 123 ms at the end would expose a time cut to whole seconds.
  const std::int64_t savedMs = 1'797'000'000'123;
  const auto kept = keepConfigVersion(dir_, doc, savedMs);
  ASSERT_TRUE(kept) << kept.error().message;
  const auto listed = listConfigVersions(dir_).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, 1u);
  EXPECT_EQ(listed[0].sha256, sha256Hex(doc));
  EXPECT_EQ(listed[0].bytes, doc.size());
  EXPECT_EQ(listed[0].savedMs, savedMs);
  std::ifstream in(dir_ + "/" + listed[0].file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), doc);

  // Ids go on from the newest kept, whatever else lies in the folder.
  std::ofstream(dir_ + "/notes.txt") << "x";
  // Taken for a version, this one would make the next id 8.
  std::ofstream(dir_ + "/7-short.json") << "x";
  std::ofstream(dir_ + "/." + listed[0].file + ".tmp-abcdefabcdef") << "x";
  dropConfigVersion(dir_, listed[0]);
  ASSERT_TRUE(keepConfigVersion(dir_, "[]", savedMs));
  ASSERT_TRUE(keepConfigVersion(dir_, "[]", savedMs));
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_FALSE(findConfigVersion(dir_, 3));
  EXPECT_EQ(findConfigVersion(dir_, 2)->sha256, sha256Hex("[]"));
}

TEST_F(ConfigHistoryTest, IdsAreDigitsOnly) {
  // The last text is refused for its 20 digits, though its value would fit in 64 bits.
  for (const char* bad : {"", "abc", "-1", "+1", " 1", "1 ", "1e3", "0x1", "1/restore",
                          "../vantrel_tui_config.json", "1-0000.json", "12345678901234567890"}) {
    EXPECT_FALSE(parseVersionId(bad)) << bad;
  }
  EXPECT_EQ(parseVersionId("0"), 0u);
  EXPECT_EQ(parseVersionId("42"), 42u);
}

TEST_F(ConfigHistoryTest, AFolderThatCannotHoldVersionsIsAnErrorNotACrash) {
  // Too large for the bounds on its own: nothing kept, nothing dropped.
  ASSERT_TRUE(keepConfigVersion(dir_, "[]", 0, {10, 4}));
  EXPECT_FALSE(keepConfigVersion(dir_, "[1234]", 0, {10, 4}));
  EXPECT_EQ(ids(), std::vector<std::uint64_t>{1});

  // A file where the folder should be.
  std::ofstream(root_ + "/plain") << "x";
  const auto kept = keepConfigVersion(root_ + "/plain", "[]", 0);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message.find("plain"), std::string::npos) << kept.error().message;
  // A plain file is an error, while a folder that does not exist is an empty history.
  EXPECT_FALSE(listConfigVersions(root_ + "/plain"));
  EXPECT_TRUE(listConfigVersions(root_ + "/missing").value().empty());
}

}  // namespace

/*
 * Checks how the entries of data/ become lists of sessions and how those lists are written as
 * JSON. Both collectors get directory contents from a lambda, so no test touches the disk and a
 * read failure is just a returned Error. One collector keeps only sessions that hold data files;
 * the other keeps each session directory, even an unreadable one, and marks which entries are
 * data. The JSON is compared as exact text, so key order and escaping are part of what is checked.
 */
#include "files/data_listing.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

namespace {

// The match is a case-sensitive suffix with its dot: ".png" alone passes, "png" and "x.PNG" do
// not. With a matching name, only the directory type rules an entry out.
TEST(DataListing, DataFilesAreJudgedByNameAndTheirOwnType) {
  struct Case {
    const char* name;
    EntryType type;
    bool data;
  };
  const Case cases[] = {
      {"run.csv", EntryType::File, true},
      {"plot.png", EntryType::File, true},
      {".png", EntryType::File, true},
      {"wave.csv", EntryType::Symlink, true},  // even when it points at a directory
      {"fifo.csv", EntryType::Other, true},
      {"plots.png", EntryType::Directory, false},
      {"x.PNG", EntryType::File, false},
      {"x.png.bak", EntryType::File, false},
      {"png", EntryType::File, false},
      {"x.txt", EntryType::File, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDataFile({c.name, c.type}), c.data) << c.name;
}

TEST(DataListing, SessionsComeNewestFirstWithOnlyTheirDataFiles) {
  // data/ as listDir gives it: ascending, each entry's own type.
  const std::vector<DirEntry> entries = {
      {"2024-01-01_10-00-00", EntryType::Directory}, {"2024-01-02_09-00-00", EntryType::Directory},
      {"empty", EntryType::Directory},               {"gone", EntryType::Directory},
      {"link", EntryType::Symlink},                  {"loose.csv", EntryType::File},
      {"only-other", EntryType::Directory},
  };
  // "gone" has no key here, so the lambda answers ENOENT for it, like a directory deleted after
  // data/ was read.
  const std::map<std::string, std::vector<DirEntry>> inside = {
      {"2024-01-01_10-00-00", {{"plot.png", EntryType::File}, {"samples.csv", EntryType::File}}},
      {"2024-01-02_09-00-00",
       {{"a b#.csv", EntryType::File}, {"nested", EntryType::Directory}, {"notes.txt", EntryType::File}}},
      {"empty", {}},
      {"only-other", {{"readme.txt", EntryType::File}, {"deep.png", EntryType::Directory}}},
  };
  // Records the calls, which shows both the reading order and that "link" and "loose.csv" are
  // dropped before any read.
  std::vector<std::string> listed;
  const auto sessions = collectSessions(entries, [&](const std::string& name) -> Result<std::vector<DirEntry>> {
    listed.push_back(name);
    const auto it = inside.find(name);
    if (it == inside.end()) return Error{ENOENT, "open data/" + name + ": no such file or directory"};
    return it->second;
  });

  EXPECT_EQ(listed, (std::vector<std::string>{"only-other", "gone", "empty", "2024-01-02_09-00-00",
                                              "2024-01-01_10-00-00"}))
      << "only directories are sessions, read newest first";
  // Three of the five directories fall away: "empty" holds nothing, "gone" fails to read, and in
  // "only-other" the one matching name, "deep.png", is a directory. ASSERT ends the test on a
  // wrong count, so the indexing below stays in range.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].name, "2024-01-02_09-00-00");
  ASSERT_EQ(sessions[0].files.size(), 1u);
  EXPECT_EQ(sessions[0].files[0].name, "a b#.csv");
  // The url is the plain path: the space and '#' are not percent-encoded at this stage.
  EXPECT_EQ(sessions[0].files[0].url, "/data/2024-01-02_09-00-00/a b#.csv");
  EXPECT_EQ(sessions[1].name, "2024-01-01_10-00-00");
  ASSERT_EQ(sessions[1].files.size(), 2u);
  EXPECT_EQ(sessions[1].files[0].url, "/data/2024-01-01_10-00-00/plot.png");
  EXPECT_EQ(sessions[1].files[1].url, "/data/2024-01-01_10-00-00/samples.csv");
}

TEST(DataListing, WrittenAsFixedRecords) {
  EXPECT_EQ(writeSessions({}), "[]");
  const std::vector<DataSession> sessions = {
      {"s<1>", {{"a\".csv", "/data/s<1>/a\".csv"}}},
      {"s0", {}},
  };
  EXPECT_EQ(writeSessions(sessions),
            R"([{"name":"s\u003c1\u003e","files":[{"name":"a\".csv","url":"/data/s\u003c1\u003e/a\".csv"}]},)"
            R"({"name":"s0","files":[]}])");
}

TEST(DataListing, EverySessionAndEveryEntryIsListedWithTheDataMarked) {
  const std::vector<DirEntry> entries = {
      {"a", EntryType::Directory},     {"b", EntryType::Directory}, {"link", EntryType::Symlink},
      {"loose.csv", EntryType::File},  {"meta-only", EntryType::Directory},
  };
  const auto sessions =
      collectAllSessions(entries, [](const std::string& name) -> Result<std::vector<SessionEntry>> {
        if (name == "b") return Error{EACCES, "open data/b: permission denied"};
        // The empty braces stand for a size that is not known, which the JSON shows as null rather
        // than 0.
        if (name == "a") return std::vector<SessionEntry>{{"plot.png", EntryType::File, 7}, {"sub", EntryType::Directory, {}}};
        return std::vector<SessionEntry>{{"meta.json", EntryType::File, 2}, {"w.csv", EntryType::Symlink, {}}};
      });
  // A session without data, an empty one and one that cannot be read are
  // all still there: the operator must be able to find and delete them.
  EXPECT_EQ(writeAllSessions(sessions),
            R"([{"name":"meta-only","files":[)"
            R"({"name":"meta.json","url":"/data/meta-only/meta.json","type":"file","size":2,"data":false},)"
            R"({"name":"w.csv","url":"/data/meta-only/w.csv","type":"link","size":null,"data":true}]},)"
            R"({"name":"b","files":[],"error":"open data/b: permission denied"},)"
            R"({"name":"a","files":[)"
            R"({"name":"plot.png","url":"/data/a/plot.png","type":"file","size":7,"data":true},)"
            R"({"name":"sub","url":"/data/a/sub","type":"directory","size":null,"data":false}]}])");
  EXPECT_EQ(writeAllSessions({}), "[]");
}

}  // namespace

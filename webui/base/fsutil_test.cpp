/*
 * Exercises the file helpers on a real file system rather than through fakes. Cases built on the
 * fixture get their own directory under /tmp, lay out files there with plain system calls, call a
 * helper, then check the content, the error code and text, or the names left behind. Comparing the
 * full directory listing is what exposes leftover temporary files. Cases about permissions do
 * their checks in a forked child and bring back only its exit status. Teardown deletes the
 * directory with removeAll, so a fault in that helper can also show in unrelated cases.
 */
#include "base/fsutil.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fsutil-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { EXPECT_FALSE(failed(removeAll(dir))); }

  std::string path(const std::string& name) const { return dir + "/" + name; }
  // Truncates an existing file in place, so it keeps its inode; the cache test depends on that.
  // The final chmod makes the mode exact, since open applies the umask and ignores the mode for a
  // file that exists. A failed ASSERT here leaves only this helper, and the calling test runs on.
  void put(const std::string& name, const std::string& data, mode_t mode = 0644) const {
    const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    ::chmod(path(name).c_str(), mode);
  }
  mode_t modeOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Comes back in listDir's byte order, so expected lists must be written sorted. Temporary files
  // are not filtered out.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    auto list = listDir(dir);
    EXPECT_TRUE(list.ok());
    if (list) {
      for (const auto& e : *list) out.push_back(e.name);
    }
    return out;
  }

  std::string dir;
};

TEST_F(FsTest, ReadFile) {
  // The odd length, 3145735 bytes, makes a reader that works in power-of-two blocks end on a
  // partial one.
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  put("big", big);
  put("empty", "");
  EXPECT_EQ(*readFile(path("big")), big);
  EXPECT_EQ(*readFile(path("empty")), "");

  auto missing = readFile(path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().message, "open " + path("none") + ": no such file or directory");

  // Linux lets a directory be opened read-only and fails the read itself, hence "read" and not
  // "open" in the expected text.
  auto directory = readFile(dir);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().code, EISDIR);
  EXPECT_EQ(directory.error().message, "read " + dir + ": is a directory");

  // A named pipe where a file belongs is refused at once, not waited on.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  auto pipe = readFile(path("pipe"));
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().message, "read " + path("pipe") + ": not a regular file");

  // Files under /proc claim size 0 but have content.
  auto proc = readFile("/proc/self/status");
  // A reader that trusted the reported size would return an empty string here and fail the search
  // below.
  ASSERT_TRUE(proc.ok());
  EXPECT_NE(proc->find("Name:"), std::string::npos);
}

// A settled file is served from memory; every kind of change shows at once.
TEST_F(FsTest, CachedFileSeesEveryChange) {
  const CachedFile file(path("f.json"));
  // The same object is used to the end of the test, so this failure must not stick once the file
  // appears.
  EXPECT_EQ(file.read().error().code, ENOENT);
  // Puts access and modification time at 1,000,000 seconds after the epoch, far outside the
  // two-second window in which a file is always read again. The call itself still moves the change
  // time to now, and nothing can set that back.
  const auto settle = [&](const std::string& name) {
    const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), old, 0), 0);
  };
  put("f.json", "[1]");
  settle("f.json");
  EXPECT_EQ(*file.read(), "[1]");
  // The second read may come from memory; the test sees only that the content is right, not
  // whether the disk was touched.
  EXPECT_EQ(*file.read(), "[1]");
  // Replaced in one step by a file of the same size and times.
  put("g.json", "[2]");
  settle("g.json");
  // Both files exist until this rename, so their inode numbers must differ even though size and
  // modification time agree.
  ASSERT_EQ(::rename(path("g.json").c_str(), path("f.json").c_str()), 0);
  EXPECT_EQ(*file.read(), "[2]");
  // Rewritten in place, just now: read every time until it settles.
  put("f.json", "[3]");
  EXPECT_EQ(*file.read(), "[3]");
  put("f.json", "[4]");
  EXPECT_EQ(*file.read(), "[4]");
  // Rewritten in place with its old size and time put back: only its
  // change time tells, which moves in ticks of a few milliseconds.
  settle("f.json");
  EXPECT_EQ(*file.read(), "[4]");
  // Without the pause the rewrite could fall in the same clock tick as the settle above; the
  // stamps would then be equal and the cached "[4]" would be a legitimate answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  put("f.json", "[5]");
  settle("f.json");
  EXPECT_EQ(*file.read(), "[5]");
  ::unlink(path("f.json").c_str());
  // Bytes still held in memory must not outlive the file.
  EXPECT_EQ(file.read().error().code, ENOENT);
}

TEST_F(FsTest, WriteFileAtomicModes) {
  // The umask belongs to the whole process, so it is pinned for one call and then restored. With
  // 022, the requested 0666 becomes 0666 & ~022 = 0644.
  const mode_t old = ::umask(022);
  EXPECT_FALSE(failed(writeFileAtomic(path("new"), "fresh", 0666)));
  ::umask(old);
  EXPECT_EQ(modeOf("new"), 0644u);
  EXPECT_EQ(*readFile(path("new")), "fresh");

  put("private", "old content that is longer", 0600);
  // The default mode 0644 is passed but must lose to the existing 0600. The new text is shorter
  // than the old, so a leftover tail would show.
  EXPECT_FALSE(failed(writeFileAtomic(path("private"), "new")));
  EXPECT_EQ(modeOf("private"), 0600u);
  EXPECT_EQ(*readFile(path("private")), "new");
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "private"}));  // no temporary files left
}

TEST_F(FsTest, WriteFileAtomicThroughLinkAndFailures) {
  put("real.json", "[]");
  ASSERT_EQ(::symlink("real.json", path("link.json").c_str()), 0);
  EXPECT_FALSE(failed(writeFileAtomic(path("link.json"), "[1]")));
  EXPECT_EQ(*readFile(path("real.json")), "[1]");
  struct stat st {};
  // lstat looks at the link itself; a rename over the link's own path would have left a regular
  // file here.
  ASSERT_EQ(::lstat(path("link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  Error e = writeFileAtomic(path("nodir/x.json"), "{}");
  EXPECT_EQ(e.code, ENOENT);
  // The message carries the path the caller gave, not the name of the temporary file that could
  // not be created.
  EXPECT_EQ(e.message, "open " + path("nodir/x.json") + ": no such file or directory");

  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  e = writeFileAtomic(path("sub"), "{}");
  EXPECT_EQ(e.code, EISDIR);
  EXPECT_EQ(names(), (std::vector<std::string>{"link.json", "real.json", "sub"}));
}

TEST_F(FsTest, ConcurrentWritersNeverLeaveHalfFiles) {
  // The texts differ in both letter and length, so a mixture or a truncated copy equals neither.
  const std::string a(200000, 'a'), b(300000, 'b');
  std::thread t1([&] {
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(failed(writeFileAtomic(path("f"), a)));
  });
  std::thread t2([&] {
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(failed(writeFileAtomic(path("f"), b)));
  });
  for (int i = 0; i < 60; ++i) {
    // Reads that fail are skipped, as the file does not exist until the first rename.
    auto r = readFile(path("f"));
    if (r) {
      EXPECT_TRUE(*r == a || *r == b);
    }
  }
  t1.join();
  t2.join();
  // Both writers replace the same target at once, so their temporary files must not collide, and
  // none may remain after the joins.
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

TEST_F(FsTest, WritePrettyJSONFile) {
  // Given as b then a but expected as a then b: members are written in key order. The empty array
  // stays on one line.
  json::Value v(json::Object{{"b", json::Array{}}, {"a", 1}});
  EXPECT_FALSE(failed(writePrettyJSONFile(path("d.json"), v)));
  EXPECT_EQ(*readFile(path("d.json")), "{\n  \"a\": 1,\n  \"b\": []\n}");
  EXPECT_EQ(modeOf("d.json"), 0644u);
}

// A document large enough to leave the writer in many pieces, nested deeper
// than one piece holds, is stored exactly as it is written whole.
TEST_F(FsTest, LargeDocumentIsStoredAsWrittenWhole) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) text += ',';
    text += "{\"n\":" + std::to_string(i) + ",\"x\":[1.5,\"s\\u00e9\",{\"deep\":[[[" + std::to_string(i % 7) + "]]]}],\"a\":null}";
  }
  text += "]";
  auto doc = json::readDocument(text);
  ASSERT_TRUE(doc);
  const std::string whole = json::writePretty(doc->root());
  // Guards the test's own premise: a smaller text might leave the writer in a single piece.
  ASSERT_GT(whole.size(), 2u * 1024 * 1024);
  EXPECT_FALSE(failed(writePrettyJSONFile(path("big.json"), doc->root())));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of several megabytes.
  EXPECT_TRUE(*readFile(path("big.json")) == whole);
  EXPECT_EQ(names(), std::vector<std::string>{"big.json"});
}

TEST_F(FsTest, ListDirSortsByBytesAndReportsOwnTypes) {
  put("b.csv", "");
  put("B.png", "");
  // These UTF-8 bytes are above 0x7F and must sort last; comparing them as signed characters would
  // put them first. Likewise "B" (0x42) precedes "a" (0x61).
  put("\xc3\xa9", "");
  ASSERT_EQ(::mkdir(path("a").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a", path("to-dir").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  auto list = listDir(dir);
  ASSERT_TRUE(list.ok());
  std::vector<std::pair<std::string, EntryType>> got;
  for (const auto& e : *list) got.emplace_back(e.name, e.type);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, EntryType>>{{"B.png", EntryType::File},
                                                                 {"a", EntryType::Directory},
                                                                 {"b.csv", EntryType::File},
                                                                 {"pipe", EntryType::Other},
                                                                 {"to-dir", EntryType::Symlink},
                                                                 {"\xc3\xa9", EntryType::File}}));

  auto missing = listDir(path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().message, "open " + path("none") + ": no such file or directory");
  EXPECT_EQ(listDir(path("b.csv")).error().code, ENOTDIR);
}

TEST_F(FsTest, RemoveAllEmptiesTreesAndNeverFollowsLinks) {
  ASSERT_FALSE(failed(makeDirs(path("outside/keep"))));
  put("outside/keep/file", "x");
  ASSERT_FALSE(failed(makeDirs(path("data/s1/deep/deeper"))));
  put("data/s1/plot.png", "png");
  put("data/s1/deep/deeper/t.csv", "csv");
  put("data/file", "f");
  // Link targets resolve from the link's own directory, so both links really reach outside/keep or
  // its parent. Were either followed, the file checked below would be gone.
  ASSERT_EQ(::symlink("../outside", path("data/link").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside/keep", path("data/s1/inner-link").c_str()), 0);

  EXPECT_FALSE(failed(removeAll(path("data"))));
  EXPECT_EQ(names(), std::vector<std::string>{"outside"});
  EXPECT_EQ(*readFile(path("outside/keep/file")), "x");

  EXPECT_FALSE(failed(removeAll(path("data"))));  // already gone
  put("single", "1");
  EXPECT_FALSE(failed(removeAll(path("single"))));
  // Here the link is the path handed to removeAll, not an entry found on the way down.
  ASSERT_EQ(::symlink("outside", path("l").c_str()), 0);
  EXPECT_FALSE(failed(removeAll(path("l"))));
  EXPECT_EQ(names(), std::vector<std::string>{"outside"});
}

TEST_F(FsTest, RemoveAllHandlesDeepTrees) {
  std::string p = path("deep");
  // 300 levels add 600 bytes, so the full path still fits Linux's 4096-byte limit and makeDirs can
  // take it in one call.
  for (int i = 0; i < 300; ++i) p += "/d";
  ASSERT_FALSE(failed(makeDirs(p)));
  EXPECT_FALSE(failed(removeAll(path("deep"))));
  EXPECT_TRUE(names().empty());
}

// Permissions do not stop root, so the checks run in a child that drops to
// an unprivileged user; its exit status carries the outcome.
template <class F>
void asUnprivilegedUser(const std::string& dir, F checks) {
  // mkdtemp creates the directory with mode 0700, so without this the child could not enter root's
  // directory.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because a process that has given up root may no longer change it.
    // Status 2 means the switch failed, 1 that the checks did. _exit ends the child without
    // running the fixture's teardown, which would delete the directory under the parent.
    // Expectations recorded in the child would be lost, so checks must return a bool.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(checks() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status and must not count as a pass.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FsTest, RemoveAllReportsFirstFailureAndGoesOn) {
  const std::string d = dir;
  asUnprivilegedUser(dir, [d] {
    const std::string data = d + "/data";
    // The child builds the tree itself so that it owns it and may change the mode of "locked"
    // later.
    if (failed(makeDirs(data + "/locked/sub")) || failed(makeDirs(data + "/z"))) return false;
    for (const char* f : {"/locked/x", "/other", "/z/y"}) {
      if (failed(writeFileAtomic(data + f, "."))) return false;
    }
    // Mode 0555 still allows listing and entering, but no entry can be unlinked.
    if (::chmod((data + "/locked").c_str(), 0555) != 0) return false;
    const Error e = removeAll(data);
    const bool reported =
        e.code == EACCES && e.message == "unlinkat " + data + "/locked/sub: permission denied";
    // Everything else went: only the locked directory and its entries stay.
    auto left = listDir(data);
    // The mode is put back afterwards so that teardown can empty the directory even when the tests
    // do not run as root.
    const bool rest = left && left->size() == 1 && (*left)[0].name == "locked";
    ::chmod((data + "/locked").c_str(), 0755);
    return reported && rest;
  });
}

TEST_F(FsTest, UnreadableFileAndUnwritableDirectory) {
  put("secret", "pw", 0600);
  // When root runs the tests, the child has only the rights given to others: none on the 0600
  // file, and entering but not creating in the 0555 directory.
  ASSERT_EQ(::mkdir(path("ro").c_str(), 0555), 0);
  const std::string d = dir;
  asUnprivilegedUser(dir, [d] {
    auto r = readFile(d + "/secret");
    const Error w = writeFileAtomic(d + "/ro/x.json", "{}");
    return !r.ok() && r.error().code == EACCES &&
           r.error().message == "open " + d + "/secret: permission denied" && w.code == EACCES &&
           w.message == "open " + d + "/ro/x.json: permission denied";
  });
}

// Replacing needs no write permission on the file itself, so the rule is
// checked apart: a read-only file stays as it is for whoever could not write
// it in place, and root, who could, replaces it.
TEST_F(FsTest, ReadOnlyFileIsReplacedOnlyByWhoMayWriteIt) {
  put("ro.json", "old", 0444);
  const std::string d = dir;
  asUnprivilegedUser(dir, [d] {
    const std::string target = d + "/ro.json";
    const Error w = writeFileAtomic(target, "new");
    // The refusal must come from begin, before a caller has produced any content.
    auto piecewise = FileReplacement::begin(target, 0644);
    auto kept = readFile(target);
    return w.code == EACCES && w.message == "open " + target + ": permission denied" && !piecewise.ok() &&
           kept.ok() && *kept == "old";
  });
  EXPECT_EQ(names(), std::vector<std::string>{"ro.json"}) << "no temporary file stays behind";
  if (::geteuid() == 0) {
    EXPECT_FALSE(failed(writeFileAtomic(path("ro.json"), "root")));
    EXPECT_EQ(readFile(path("ro.json")).value(), "root");
    EXPECT_EQ(modeOf("ro.json"), 0444u);
  }
}

TEST_F(FsTest, MakeDirs) {
  EXPECT_FALSE(failed(makeDirs(path("a/b/c"))));
  EXPECT_FALSE(failed(makeDirs(path("a/b/c/"))));
  EXPECT_FALSE(failed(makeDirs(path("a//b"))));
  struct stat st {};
  EXPECT_EQ(::stat(path("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  put("file", "");
  // The error names the component that is in the way, "file", and not the whole path asked for.
  Error e = makeDirs(path("file/sub"));
  EXPECT_EQ(e.code, ENOTDIR);
  EXPECT_EQ(e.message, "mkdir " + path("file") + ": not a directory");
  // A plain mkdir reports EEXIST for this; the helper must tell an existing file from an existing
  // directory, which counts as success.
  EXPECT_EQ(makeDirs(path("file")).code, ENOTDIR);
}

TEST(Fs, ExecutablePath) {
  auto p = executablePath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->front(), '/');
  // Tied to the name of the test binary; renaming that target means changing this text.
  EXPECT_TRUE(p->ends_with("/base_unit_tests")) << *p;
}

}  // namespace

namespace {

// Listings skip a replacement under way by its name, and nothing else.
TEST_F(FsTest, ReplacementTemporaryNamesAreRecognised) {
  {
    // The inner block ends r's life without a commit, which removes the temporary file. While r
    // lives, the target does not exist yet, so the one name listed is the temporary.
    auto r = FileReplacement::begin(path("wave.bin"), 0644);
    ASSERT_TRUE(r.ok());
    const auto listed = names();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(isReplacementTemporary(listed[0])) << listed[0];
  }
  // Near misses, each lacking some part of the pattern: ".wave.tmp-short" has 5 letters,
  // "wave.tmp-abcdefghijkl" has 12 but no leading dot, and ".tmp-abcdefghijk" has 11 and no name.
  for (const char* name : {"wave.bin", ".hidden", ".wave.tmp-short", "wave.tmp-abcdefghijkl", ".tmp-abcdefghijk"}) {
    EXPECT_FALSE(isReplacementTemporary(name)) << name;
  }
}

}  // namespace

// Waveform uploads as a client sends them: names, form shapes, large and
// slow bodies, and failures that must leave nothing behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "harness/harness.hpp"

// POSIX leaves it to the program to declare this. TruncatedUploadLeavesNothingBehind copies the
// environment from it.
extern char** environ;

using namespace harness;

namespace fs = std::filesystem;

namespace {

// Shared by the body builders and the Content-Type header, which must agree. A delimiter in the
// body puts two more hyphens in front, so it starts with six.
constexpr const char* kBoundary = "----formBoundary7MA4YWxkTrZu0gW";

// Builds one form part; parts are joined in order and closeForm() ends the form. The disposition
// text goes in verbatim, so a test controls its quoting. The final CRLF belongs to the delimiter
// that follows, not to the content.
std::string filePart(std::string_view disposition, std::string_view content) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; " + std::string(disposition) +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
}

std::string closeForm() { return std::string("--") + kBoundary + "--\r\n"; }

Response upload(std::string_view body) {
  return post("/api/tx/upload", body, std::string("multipart/form-data; boundary=") + kBoundary);
}

// Builds the expected JSON reply, line feed included. Only backslashes and quotes are escaped,
// which is enough for the names passed here: C:\waves\sine.csv appears with each backslash
// doubled.
std::string uploadReply(std::string_view path) {
  std::string escaped;
  for (char c : path) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return R"({"message":"File uploaded successfully","path":")" + escaped + "\"}\n";
}

TEST(UploadTest, StoresUnderTheReducedName) {
  Project project;
  Server server(project);
  struct Case {
    const char* filename;  // as written inside the quotes
    const char* stored;    // name inside waveforms, or nullptr for a 500
  };
  const Case cases[] = {
      {"sine.csv", "sine.csv"},
      {"C:/waves/sine.csv", "sine.csv"},
      {"sine.csv/", "sine.csv"},
      {R"(C:\\waves\\sine.csv)", R"(C:\waves\sine.csv)"},
      {"a b#c.csv", "a b#c.csv"},
      {".", nullptr},
      {"..", nullptr},
      {"//", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    // Starts each case without the folder, so that the entry count below belongs to this case
    // alone. Removing a folder that does not exist is no error.
    fs::remove_all(project.path("waveforms"));
    // Includes the case's own name, so content left from another case would not match, and a CRLF
    // that must be stored unchanged.
    const std::string content = std::string("t,v\r\n0,") + c.filename + "\n";
    const Response r = upload(
        filePart(std::string("name=\"file\"; filename=\"") + c.filename + "\"", content) + closeForm());
    if (c.stored == nullptr) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, "Failed to create destination file\n");
      EXPECT_EQ(r.header("X-Failure-Code"), "create-failed");
      // is_empty throws for a missing path, so this also requires that the folder was created
      // before the failure.
      EXPECT_TRUE(fs::is_empty(project.path("waveforms")));
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, uploadReply(std::string("waveforms/") + c.stored));
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(project.read(std::string("waveforms/") + c.stored), content);
    // Counts the directory entries: exactly one means no temporary file stayed beside the upload.
    EXPECT_EQ(std::distance(fs::directory_iterator(project.path("waveforms")), fs::directory_iterator()), 1);
    // The modes follow the process's umask: with 022 the folder gets 0755 and the file 0644.
    EXPECT_EQ(modeOf(project.path("waveforms")), 0755 & ~currentUmask());
    EXPECT_EQ(modeOf(project.path(std::string("waveforms/") + c.stored)), 0666 & ~currentUmask());
  }

  // A "waveforms" that is not a directory cannot take the file.
  fs::remove_all(project.path("waveforms"));
  // Puts a regular file where the folder should be. It must survive the refused upload unchanged.
  project.write("waveforms", "in the way");
  const Response r = upload(filePart("name=\"file\"; filename=\"w.csv\"", "1") + closeForm());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to create destination file\n");
  EXPECT_EQ(r.header("X-Failure-Code"), "waveforms-not-a-directory");
  EXPECT_EQ(project.read("waveforms"), "in the way");

  expectMethodNotAllowed("GET", "/api/tx/upload");
  expectMethodNotAllowed("HEAD", "/api/tx/upload");
  expectMethodNotAllowed("PUT", "/api/tx/upload");
}

TEST(UploadTest, FormsWithoutAFilePartAreRefused) {
  Project project;
  Server server(project);
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  struct Case {
    const char* what;
    std::string body;
    std::string contentType;
  };
  // Different faults share one reply. A field without a filename, or with an empty one, is no
  // file, even when it is named "file". "no final boundary" holds a complete part but leaves out
  // closeForm(), so even a fully received file is refused if the form does not end.
  const Case cases[] = {
      {"text field named file", filePart("name=\"file\"", "just text") + closeForm(), type},
      {"empty filename", filePart("name=\"file\"; filename=\"\"", "x") + closeForm(), type},
      {"file under another name", filePart("name=\"upload\"; filename=\"w.csv\"", "x") + closeForm(), type},
      {"JSON body", R"({"file":"w.csv"})", "application/json"},
      {"no final boundary", filePart("name=\"file\"; filename=\"w.csv\"", "x"), type},
      {"body cut in a header", std::string("--") + kBoundary + "\r\nContent-Disposition: form-da", type},
      {"boundary not in the body", filePart("name=\"file\"; filename=\"w.csv\"", "x") + closeForm(),
       "multipart/form-data; boundary=other"},
      {"no boundary parameter", filePart("name=\"file\"; filename=\"w.csv\"", "x") + closeForm(),
       "multipart/form-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Response r = post("/api/tx/upload", c.body, c.contentType);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to get file from form\n");
    EXPECT_EQ(r.header("X-Failure-Code"), "no-file");
    // The folder is created only for an accepted form, so a refused one leaves no trace.
    EXPECT_FALSE(project.exists("waveforms"));
  }
}

// Names in a directory, for checking that nothing was left beside a file.
std::vector<std::string> namesIn(const std::string& dir) {
  // Directory iteration has no fixed order, so the names are sorted to be comparable with a
  // literal list.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UploadTest, NamesThatCannotBeStoredSafelyAreRefused) {
  Project project;
  Server server(project);
  // Under the usual 255-byte limit for a file name, but with little to spare: adding ".tmp-" and
  // twelve letters would make 267 bytes, so a temporary name cannot simply extend the upload's
  // name.
  const std::string n250(250, 'w');
  struct Case {
    std::string disposition;  // after name="file";
    std::string stored;       // the name in waveforms, or "" when refused
    std::string refusal;      // a part of the 400 message
  };
  // The refusals stand next to their nearest accepted neighbours. Twelve characters after ".tmp-"
  // are refused and eleven accepted; 256 bytes are too long and 255 fit. U+009B, the bytes C2 9B,
  // is a control character, while U+00A0 and U+00A9 share the lead byte C2 and are stored as they
  // are.
  const Case cases[] = {
      // Control characters, as a browser escapes them in the parameter or
      // as RFC 5987 writes them: C0, DEL and C1 (U+009B is a CSI).
      {"filename*=UTF-8''a%0Ab%1B%5B31m.csv", "", "control characters"},
      {"filename*=UTF-8''tab%09.csv", "", "control characters"},
      {"filename*=UTF-8''nul%00.csv", "", "control characters"},
      {"filename*=UTF-8''del%7F.csv", "", "control characters"},
      {"filename*=UTF-8''csi%C2%9B2J.csv", "", "control characters"},
      // The shape of an upload's temporary file, which the listing hides.
      {"filename=\".y.tmp-abcdefghijkl\"", "", "temporary"},
      {"filename=\"" + std::string(256, 'w') + "\"", "", "too long"},
      // Printable neighbours of those, and long names the system takes.
      {"filename*=UTF-8''caf%C3%A9%C2%A0%C2%A9.csv", "caf\xC3\xA9\xC2\xA0\xC2\xA9.csv", ""},
      {"filename=\".y.tmp-abcdefghijk\"", ".y.tmp-abcdefghijk", ""},
      {"filename=\"" + n250 + "\"", n250, ""},
      {"filename=\"" + std::string(255, 'x') + "\"", std::string(255, 'x'), ""},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters to keep the long names out of failure messages.
    SCOPED_TRACE(c.disposition.substr(0, 60));
    fs::remove_all(project.path("waveforms"));
    const Response r = upload(filePart("name=\"file\"; " + c.disposition, "t,v\r\n0,1\n") + closeForm());
    if (c.stored.empty()) {
      EXPECT_EQ(r.status, 400) << r.raw;
      EXPECT_NE(r.body.find(c.refusal), std::string::npos) << r.body;
      // Excess length has a failure code of its own; the other refusals share one.
      EXPECT_EQ(r.header("X-Failure-Code"), c.refusal == "too long" ? "name-too-long" : "name-refused");
      EXPECT_FALSE(project.exists("waveforms")) << "nothing is written";
      continue;
    }
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(project.read("waveforms/" + c.stored), "t,v\r\n0,1\n");
    EXPECT_EQ(namesIn(project.path("waveforms")), std::vector<std::string>{c.stored});
    // Listed like any other waveform.
    EXPECT_NE(get("/api/waveforms").body.find("\"name\":\"" + c.stored + "\""), std::string::npos);
  }
}

TEST(UploadTest, FirstFilePartWinsAndReplacingKeepsTheMode) {
  Project project;
  Server server(project);
  // Only the third part is stored. The "file" field without a filename does not end the search,
  // and the second real file is ignored.
  Response r = upload(filePart("name=\"note\"", "ignored") + filePart("name=\"file\"", "plain value") +
                      filePart("name=\"file\"; filename=\"w.csv\"", "first") +
                      filePart("name=\"file\"; filename=\"other.csv\"", "second") + closeForm());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, uploadReply("waveforms/w.csv"));
  EXPECT_EQ(project.read("waveforms/w.csv"), "first");
  EXPECT_FALSE(project.exists("waveforms/other.csv"));

  // 0600 differs from what a newly created file would get under a common umask, so losing the old
  // mode would show.
  ASSERT_EQ(::chmod(project.path("waveforms/w.csv").c_str(), 0600), 0);
  // Shorter than "first", so overwriting in place without truncating would leave "2ndst".
  r = upload(filePart("name=\"file\"; filename=\"w.csv\"", "2nd") + closeForm());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(project.read("waveforms/w.csv"), "2nd");
  EXPECT_EQ(modeOf(project.path("waveforms/w.csv")), 0600u);

  // A link in waveforms stays a link; the file it points to is replaced.
  project.write("kept.csv", "old");
  // The target is relative to the link's own folder, so it names kept.csv in the project root.
  fs::create_symlink("../kept.csv", project.path("waveforms/link.csv"));
  r = upload(filePart("name=\"file\"; filename=\"link.csv\"", "new") + closeForm());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(fs::is_symlink(project.path("waveforms/link.csv")));
  EXPECT_EQ(project.read("kept.csv"), "new");
  EXPECT_EQ(namesIn(project.path("waveforms")), (std::vector<std::string>{"link.csv", "w.csv"}));
}

// Random bytes sprinkled with line breaks and boundary look-alikes.
std::string trickyContent(std::size_t size) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string s;
  s.reserve(size);
  const std::string lookAlike = std::string("\r\n--") + kBoundary;
  while (s.size() < size) {
    const unsigned r = rng() % 1000;
    if (r == 0) {
      // The remainder is at most the delimiter's length minus one, so a single draw never adds a
      // whole delimiter, which would end the part early.
      s += lookAlike.substr(0, rng() % lookAlike.size());
    } else if (r == 1) {
      s += "\r\n--";
    } else {
      s += static_cast<char>(rng());
    }
  }
  // Cuts off what the last multi-byte addition put beyond the requested size.
  s.resize(size);
  return s;
}

// Announces the length of the complete body, whatever is sent afterwards. The truncation test
// relies on this to promise more than it delivers.
std::string uploadHead(std::size_t length) {
  return std::string(
             "POST /api/tx/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; "
             "boundary=") +
         kBoundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(UploadTest, LargeFileArrivesWholeWhenSentInPieces) {
  Project project;
  Server server(project);
  const std::string content = trickyContent(6 * 1024 * 1024 + 123);
  const std::string body = filePart("name=\"file\"; filename=\"big.bin\"", content) + closeForm();
  Connection c;
  c.send(uploadHead(body.size()));
  // The odd piece size lets delimiters and look-alikes fall across two sends. substr shortens the
  // last piece to what is left.
  for (std::size_t at = 0; at < body.size(); at += 100003) c.send(std::string_view(body).substr(at, 100003));
  const Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, uploadReply("waveforms/big.bin"));
  const std::string stored = project.read("waveforms/big.bin");
  EXPECT_EQ(stored.size(), content.size());
  EXPECT_TRUE(stored == content) << "stored bytes differ";
}

TEST(UploadTest, ChunkedBodySplitInsideTheDelimiter) {
  Project project;
  Server server(project);
  const std::string body = filePart("name=\"file\"; filename=\"c.csv\"", "chunked\r\n--") + closeForm();
  // The last occurrence of the boundary is the closing one, preceded by CR, LF and two hyphens.
  // Going back 3 from it ends the first chunk with the CR and starts the second with the LF, so
  // the parser must hold the CR back until it knows whether a delimiter follows.
  const std::size_t cut = body.rfind(kBoundary) - 3;  // inside "\r\n--boundary"
  // Writes the size in hexadecimal, so 16 bytes are announced as "10". It must not be given empty
  // data, since a chunk of size 0 ends the body.
  auto chunk = [](std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
  };
  const std::string head = std::string("POST /api/tx/upload HTTP/1.1\r\nHost: localhost\r\n") +
                           "Content-Type: multipart/form-data; boundary=" + kBoundary +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  Connection c;
  c.send(head + chunk(std::string_view(body).substr(0, cut)));
  c.send(chunk(std::string_view(body).substr(cut)) + "0\r\n\r\n");
  const Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, uploadReply("waveforms/c.csv"));
  EXPECT_EQ(project.read("waveforms/c.csv"), "chunked\r\n--");
}

TEST(UploadTest, TruncatedUploadLeavesNothingBehind) {
  Project project;
  // A temporary directory of the test's own, so that leftover spool files can be seen and nothing
  // else is in it.
  project.mkdir("tmp");
  project.write("waveforms/w.csv", "keep me");
  std::vector<std::string> env;
  // Copies the environment without any existing TMPDIR, because with two entries it would be
  // unclear which one takes effect.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env.emplace_back(*e);
  }
  env.push_back("TMPDIR=" + project.path("tmp"));
  Server server(project, true, env);
  // Taken before the first connection, as the level to which the count must return.
  const int idleFds = server.openFdCount();

  // More than the in-memory share, so the parser has spooled to disk when
  // the client gives up: once half-closing, once vanishing altogether.
  const std::string content = trickyContent(3 * 1024 * 1024);
  const std::string body = filePart("name=\"file\"; filename=\"w.csv\"", content) + closeForm();
  // The closing delimiter with its leading CRLF is 39 bytes long, so dropping 100 also removes 61
  // bytes of content: the body stops in the middle of the file.
  const std::string sent = body.substr(0, body.size() - 100);
  {
    Connection c;
    c.send(uploadHead(body.size()) + sent);
    ::shutdown(c.fd(), SHUT_WR);
    // Half-closing ends only the client's sending side, so the refusal can still be read.
    const Response r = c.read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to get file from form\n");
    EXPECT_EQ(r.header("X-Failure-Code"), "no-file");
  }
  {
    Connection c;
    c.send(uploadHead(body.size()) + sent);
    // The client vanishes only once the server is writing its file, or the
    // checks below could pass before the server has even taken it.
    EXPECT_TRUE(harness::waitFor([&] { return namesIn(project.path("waveforms")).size() == 2; }));
  }
  // Lists the folder again on each poll, since the server notices the lost client only after some
  // delay.
  const auto onlyTheOldFile = [&] { return namesIn(project.path("waveforms")) == std::vector<std::string>{"w.csv"}; };
  EXPECT_TRUE(harness::waitFor(onlyTheOldFile)) << testing::PrintToString(namesIn(project.path("waveforms")));
  EXPECT_TRUE(harness::waitFor([&] { return server.openFdCount() <= idleFds; }))
      << server.openFdCount() << " open, " << idleFds << " idle";
  EXPECT_TRUE(fs::is_empty(project.path("tmp")));
  // The upload had this very name, so a destination opened or replaced too early would show here.
  EXPECT_EQ(project.read("waveforms/w.csv"), "keep me");
  EXPECT_EQ(get("/api/data").status, 200) << "the server still answers";
}

TEST(UploadTest, FailingWriteLeavesTheDestinationAlone) {
  // The small file system is mounted in a namespace of the test's own, so it does not show in the
  // rest of the host. Without that right the test is skipped, not failed.
  if (!privateMountNamespace()) GTEST_SKIP() << "no private mount namespace available";
  Project project;
  project.mkdir("waveforms");
  // Its place matters: destruction runs in reverse, so the guard goes after the server and before
  // the project whose folder it covers.
  MountGuard guard;
  if (!guard.mountTmpfs(project.path("waveforms"), "size=64k")) GTEST_SKIP() << "cannot mount tmpfs";
  project.write("waveforms/full.bin", "old content");
  Server server(project);
  // Two megabytes against 64 KiB of space, so the write fails partway, after some bytes have been
  // stored.
  const std::string content = trickyContent(2 * 1024 * 1024);
  // One name that exists and one that does not: the old file must keep its content, and the new
  // one must not appear.
  for (const char* name : {"full.bin", "new.bin"}) {
    SCOPED_TRACE(name);
    const Response r =
        upload(filePart(std::string("name=\"file\"; filename=\"") + name + "\"", content) + closeForm());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed to save file\n");
    EXPECT_EQ(r.header("X-Failure-Code"), "save-failed");
    EXPECT_EQ(project.read("waveforms/full.bin"), "old content");
    EXPECT_EQ(namesIn(project.path("waveforms")), std::vector<std::string>{"full.bin"});
  }
  // The space of the failed attempts is back.
  const Response r = upload(filePart("name=\"file\"; filename=\"full.bin\"", "fits") + closeForm());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(project.read("waveforms/full.bin"), "fits");
}

TEST(UploadTest, SlowUploadDoesNotHoldUpOthers) {
  Project project;
  Server server(project);
  const std::string body = filePart("name=\"file\"; filename=\"w.csv\"", "slow") + closeForm();
  Connection slow;
  // Sends half of the body and keeps the connection open, so this upload stays unfinished through
  // the loop below.
  slow.send(uploadHead(body.size()) + body.substr(0, body.size() / 2));
  // The second name is the one the slow upload will use, so a destination held from the start of
  // an upload would block it.
  for (const char* name : {"other.csv", "w.csv"}) {
    SCOPED_TRACE(name);
    const auto start = std::chrono::steady_clock::now();
    const Response r =
        upload(filePart(std::string("name=\"file\"; filename=\"") + name + "\"", "fast") + closeForm());
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(project.read("waveforms/w.csv"), "fast");
  // The slow upload started first but finishes last, and its content replaces "fast": the order of
  // completion decides, not the order of arrival.
  slow.send(body.substr(body.size() / 2));
  EXPECT_EQ(slow.read().status, 200);
  EXPECT_EQ(project.read("waveforms/w.csv"), "slow");
}

}  // namespace

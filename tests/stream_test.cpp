// Black-box tests of the run and deploy endpoints: a small ./vantrel shell
// script in a temporary project, the real server, raw HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "harness/event_stream.hpp"
#include "harness/harness.hpp"

namespace {

using namespace std::chrono_literals;
using harness::Connection;
using harness::Response;

// Frames one event: the blank line ends it. Nothing in the text is escaped, so callers pass a line
// without its line feed.
std::string event(std::string_view text) { return "data: " + std::string(text) + "\n\n"; }

using harness::postRequest;
using harness::runBody;

Response stream(std::string_view target, std::string_view body) { return harness::post(target, body); }

// Starts a server on an empty project. Tests then write ./vantrel, often several times, while that
// server runs, which works because the script is started anew for each request. run() returns the
// complete reply, so tests that look at a stream while it is still open use a Connection instead.
class StreamTest : public ::testing::Test {
 protected:
  // Replaces the script in the project root. Mode 0755 is needed because the server executes the
  // file directly; StartFailures shows what happens without it.
  void vantrel(std::string_view script) {
    project_.write("vantrel", "#!/bin/sh\n" + std::string(script), 0755);
  }
  // The argument is the JSON text of the command array, not a list of words, so a test decides on
  // quoting and can pass odd values.
  Response run(const std::string& cmdJson = R"(["./vantrel"])") {
    return stream("/api/run", runBody(cmdJson));
  }

  void SetUp() override { server_.emplace(project_); }

  harness::Project project_;
  std::optional<harness::Server> server_;
};

TEST_F(StreamTest, RelaysLinesAndTheEnd) {
  // Taken before the first run, as the level to which the count must return once the streams are
  // over.
  const int fdsBefore = server_->openFdCount();
  struct Case {
    const char* name;
    const char* script;
    std::string want;  // body after the echo event
  };
  // Doubled backslashes in the scripts are for the shell's printf, so "\\r" in C++ reaches it as
  // \r. A CR directly before the line feed is dropped, other CRs stay, and a last line without a
  // line feed still becomes an event. The expected bytes with a NUL need the explicit length 12.
  // "cat" ends at once only because the child's stdin is at end of file; otherwise that case would
  // hang.
  const Case cases[] = {
      {"silent success", "exit 0\n", event("Process finished successfully")},
      {"crlf and a partial last line", "printf 'a\\r\\nb'\n",
       event("a") + event("b") + event("Process finished successfully")},
      {"inner cr kept", "printf 'a\\rb\\n'\n", event("a\rb") + event("Process finished successfully")},
      {"empty lines", "printf 'x\\n\\n\\ny\\n'\n",
       event("x") + event("") + event("") + event("y") + event("Process finished successfully")},
      {"bytes unchanged", "printf 'data: <b>\\0\\377 \\n'\n",
       event(std::string("data: <b>\0\377 ", 12)) + event("Process finished successfully")},
      {"exit status", "echo partial\nexit 3\n",
       event("partial") + event("Process finished with error: exit status 3")},
      {"killed", "kill -9 $$\n", event("Process finished with error: signal: killed")},
      {"stdin at end of file", "cat\necho done\n", event("done") + event("Process finished successfully")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vantrel(c.script);
    Response s = run();
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(s.header("Cache-Control"), "no-cache");
    EXPECT_EQ(s.body, event("> [./vantrel]") + c.want);
  }
  // Polled, because the reply can reach the client before the server has reaped the child and
  // closed its ends of the pipes.
  EXPECT_TRUE(harness::waitFor([&] { return server_->children().empty(); }, 5s));
  // Neither pipe outlives the stream.
  EXPECT_TRUE(harness::waitFor([&] { return server_->openFdCount() <= fdsBefore; }, 5s))
      << server_->openFdCount() << " open, " << fdsBefore << " before";
}

TEST_F(StreamTest, ArgumentsReachTheChildUnsplit) {
  vantrel("for a in \"$@\"; do echo \"<$a>\"; done\n");
  // The echo event joins the arguments with single spaces, so the empty one shows as two spaces in
  // a row. The child gets four separate arguments, with $HOME and * unexpanded, as no shell stands
  // between.
  Response s = run(R"(["./vantrel", "a b", "", "$HOME", "*"])");
  EXPECT_EQ(s.body, event("> [./vantrel a b  $HOME *]") + event("<a b>") + event("<>") + event("<$HOME>") +
                        event("<*>") + event("Process finished successfully"));
}

TEST_F(StreamTest, BothStreamsRelayed) {
  vantrel("echo out1\necho err1 >&2\necho out2\necho err2 >&2\n");
  Response s = run();
  std::vector<std::string> ev = harness::events(s.body);
  // One echo, four lines and the end. It must hold before back() is used, which is undefined on an
  // empty vector.
  ASSERT_EQ(ev.size(), 6u) << s.body;
  EXPECT_EQ(ev.back(), "Process finished successfully");
  std::vector<std::string> out, err;
  // stdout and stderr are separate pipes, so their order relative to each other is not fixed. Only
  // the order within each is checked. The echo begins with "> " and so falls into neither list.
  for (const auto& e : ev) {
    if (e.starts_with("out")) out.push_back(e);
    if (e.starts_with("err")) err.push_back(e);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"out1", "out2"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err1", "err2"}));
}

TEST_F(StreamTest, StartFailures) {
  const int fdsBefore = server_->openFdCount();
  struct Case {
    std::string cmd;
    std::string echo;
    std::string failure;
  };
  // No script has been written yet, so these cases must stay ahead of the vantrel() call below. A
  // name with a slash is tried as a path, a bare name is looked up in PATH, and the two fail with
  // different texts. The status is 200 all the same, since the failure is told inside the stream.
  const Case cases[] = {
      {R"(["./vantrel", "x"])", "[./vantrel x]", "fork/exec ./vantrel: no such file or directory"},
      {R"(["vantrel"])", "[vantrel]", "exec: \"vantrel\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    Response s = run(c.cmd);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, event("> " + c.echo) + event("Failed to start command: " + c.failure));
  }
  // A name test that ignores a trailing "/" does not make the path runnable.
  vantrel("echo hi\n");
  // With a trailing slash the system expects a directory, and the script is a regular file.
  Response slash = run(R"(["./vantrel/"])");
  EXPECT_EQ(slash.body, event("> [./vantrel/]") +
                            event("Failed to start command: fork/exec ./vantrel/: not a directory"));
  // Not executable.
  project_.write("vantrel", "#!/bin/sh\necho hi\n", 0644);
  EXPECT_EQ(run().body, event("> [./vantrel]") +
                            event("Failed to start command: fork/exec ./vantrel: permission denied"));
  // Neither pipe outlives the stream.
  EXPECT_TRUE(harness::waitFor([&] { return server_->openFdCount() <= fdsBefore; }, 5s))
      << server_->openFdCount() << " open, " << fdsBefore << " before";
}

// Uses its own servers instead of the fixture's, because each needs a different PATH. The inner
// scope ends the first server before the second one starts.
TEST(StreamPath, BareNameLookup) {
  harness::Project project;
  project.write("vantrel", "#!/bin/sh\necho from the project root\n", 0755);
  {
    // Found in the working directory through a relative PATH entry: refused.
    harness::Server server(project, true, {"PATH=.:/usr/bin:/bin"});
    EXPECT_EQ(
        stream("/api/run", runBody(R"(["vantrel"])")).body,
        event("> [vantrel]") +
            event(
                "Failed to start command: exec: \"vantrel\": cannot run executable found relative to current "
                "directory"));
  }
  // Found in the private environment's bin, which start-up puts first.
  project.stub("vantrel", "#!/bin/sh\necho from venv\n");
  // This PATH has no "." entry, so the script in the project root cannot be found by it. The event
  // "from venv" therefore proves that start-up added the stub's folder.
  harness::Server server(project, true, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(stream("/api/run", runBody(R"(["vantrel"])")).body,
            event("> [vantrel]") + event("from venv") + event("Process finished successfully"));
}

TEST_F(StreamTest, LineLimit) {
  // 65,535 bytes and a line feed fit; the stream goes on.
  vantrel("head -c 65535 /dev/zero | tr '\\0' x; echo; echo after\n");
  Response fits = run();
  std::vector<std::string> ev = harness::events(fits.body);
  // Echo, long line, "after" and the end; checked first because the next lines index into the
  // vector.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1], std::string(65535, 'x'));
  EXPECT_EQ(ev[2], "after");

  // One byte more ends stdout's relay, but the child is not left blocked on
  // the megabyte it writes after it, stderr goes on, and the end comes.
  vantrel(
      "echo before\n"
      "head -c 65536 /dev/zero | tr '\\0' y; echo; echo dropped\n"
      "head -c 1000000 /dev/zero\n"
      "echo still relayed >&2\n"
      "exit 4\n");
  Response over = run();
  // "before" is kept, while the long line, "dropped" and the megabyte of zeros are missing. The
  // stderr line and exit status 4 can come only from a script that ran on past its discarded
  // output.
  EXPECT_EQ(over.body, event("> [./vantrel]") + event("before") + event("still relayed") +
                           event("Process finished with error: exit status 4"));
}

TEST_F(StreamTest, GrandchildHoldingOutputKeepsStreamOpen) {
  // The background subshell inherits stdout and holds it after the script itself has exited. The
  // stream must wait for end of file on the pipe, not just for the child's exit, or "late" would
  // be lost.
  vantrel("(sleep 0.4; echo late) &\necho early\n");
  const auto start = std::chrono::steady_clock::now();
  Response s = run();
  // Slightly less than the 0.4 s sleep, to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_EQ(s.body,
            event("> [./vantrel]") + event("early") + event("late") + event("Process finished successfully"));
}

TEST_F(StreamTest, ClientLeavingStopsNothing) {
  // Each seq writes 288,894 bytes, more than the usual 64 KiB pipe buffer. The script reaches
  // "touch finished" only if the server goes on draining both pipes after the client has left.
  vantrel("echo started\nsleep 0.3\nseq 1 50000\nseq 1 50000 >&2\ntouch finished\n");
  {
    Connection c;
    c.send(postRequest("/api/run", runBody(R"(["./vantrel"])")));
    c.readHead();
    // value_or turns a missing chunk into a failed comparison instead of a read from an empty
    // optional.
    EXPECT_EQ(c.readChunk(5s).value_or(""), event("> [./vantrel]"));
    EXPECT_EQ(c.readChunk(5s).value_or(""), event("started"));
  }  // closed while the child sleeps
  EXPECT_TRUE(harness::waitFor([&] { return project_.exists("finished"); }, 10s));
  EXPECT_TRUE(harness::waitFor([&] { return server_->children().empty(); }, 5s)) << "child left unreaped";
  vantrel("echo again\n");
  EXPECT_EQ(run().body, event("> [./vantrel]") + event("again") + event("Process finished successfully"));
}

TEST_F(StreamTest, StreamsRunSideBySide) {
  // The first child ends only once the second has run.
  vantrel(
      "if [ \"$1\" = wait ]; then while [ ! -e go ]; do sleep 0.02; done; echo released; "
      "else touch go; echo went; fi\n");
  // Held open while run() below uses a connection of its own. If requests were served one after
  // the other, the second script would never create "go" and the first would wait for it without
  // end.
  Connection first;
  first.send(postRequest("/api/run", runBody(R"(["./vantrel", "wait"])")));
  first.readHead();
  EXPECT_EQ(first.readChunk(5s).value_or(""), event("> [./vantrel wait]"));
  EXPECT_EQ(run(R"(["./vantrel", "go"])").body,
            event("> [./vantrel go]") + event("went") + event("Process finished successfully"));
  EXPECT_EQ(first.readChunk(5s).value_or(""), event("released"));
}

TEST_F(StreamTest, RunRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string message;  // "" when only the status is fixed
  };
  // There are three groups. An absent, null or empty command gets a fixed message, a wrong type or
  // broken JSON gets the parser's own text, and a last path element other than exactly "vantrel"
  // is refused by name. The last case would create "pwned" if the command ran before the check.
  const Case cases[] = {
      {"{}", 400, "No command provided"},
      {R"({"cmd":[]})", 400, "No command provided"},
      {R"({"cmd":null})", 400, "No command provided"},
      {"null", 400, "No command provided"},
      {R"({"cmd":"./vantrel"})", 400, ""},
      {R"({"cmd":["./vantrel",1]})", 400, ""},
      {"", 400, ""},
      {"{\"cmd\":", 400, ""},
      {runBody(R"(["./Vantrel"])"), 400, "Only ./vantrel commands are allowed"},
      {runBody(R"(["./vantrel.sh"])"), 400, "Only ./vantrel commands are allowed"},
      {runBody(R"(["vantrel2"])"), 400, "Only ./vantrel commands are allowed"},
      {runBody(R"([""])"), 400, "Only ./vantrel commands are allowed"},
      {runBody(R"(["/bin/sh", "-c", "touch pwned"])"), 400, "Only ./vantrel commands are allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Response r = harness::post("/api/run", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    if (c.message.empty()) {
      // The reply ends in a line feed, so a size of 1 would mean an empty message.
      EXPECT_GT(r.body.size(), 1u);  // the reader's own description
    } else {
      EXPECT_EQ(r.body, c.message + "\n");
    }
  }
  EXPECT_FALSE(project_.exists("pwned"));
}

TEST_F(StreamTest, LargeBodies) {
  vantrel("echo ran\n");
  // Only the first value counts, however much follows it.
  Response padded = harness::post("/api/run", runBody(R"(["./vantrel"])") + std::string(3 << 20, ' '));
  EXPECT_EQ(padded.body, event("> [./vantrel]") + event("ran") + event("Process finished successfully"));
  // A first value that never ends within a megabyte is not buffered whole.
  Response endless = harness::post("/api/run", R"({"cmd":["./vantrel",")" + std::string(3 << 20, 'a'));
  EXPECT_EQ(endless.status, 413);
}

TEST_F(StreamTest, NameTestAcceptsPathsEndingInVantrel) {
  vantrel("echo ran\n");
  // Only there to create the directory "sub". The system resolves "sub/.." through a real
  // directory, so the path would fail without it.
  project_.write("sub/keep", "");
  const std::string ran = event("ran") + event("Process finished successfully");
  EXPECT_EQ(run(R"(["./vantrel"])").body, event("> [./vantrel]") + ran);
  EXPECT_EQ(run(R"(["sub/../vantrel"])").body, event("> [sub/../vantrel]") + ran);
  const std::string abs = project_.path("vantrel");
  // The path goes into the JSON unescaped, which relies on it holding no quotes or backslashes.
  EXPECT_EQ(run("[\"" + abs + "\"]").body, event("> [" + abs + "]") + ran);
  // Passes the name test; the stream tells it cannot be found.
  EXPECT_EQ(run(R"(["../vantrel"])").body,
            event("> [../vantrel]") +
                event("Failed to start command: fork/exec ../vantrel: no such file or directory"));
}

TEST_F(StreamTest, MethodsOtherThanPost) {
  // The deploy target carries an acceptable host, so a 405 there can be due only to the method.
  for (const char* target : {"/api/run", "/api/deploy?host=rp1"}) {
    // Method names are case-sensitive, so lower-case "post" is refused like the others.
    for (const char* method : {"GET", "HEAD", "PUT", "post"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      Response r = harness::request(method, target);
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.body, std::string(method) == "HEAD" ? "" : "Method Not Allowed\n");
    }
  }
}

// Puts a fake make in front of the deploy endpoint. It writes its arguments one per line to
// make-args, so a test can see exactly how make was called, or from the file's absence that it was
// not.
class DeployTest : public StreamTest {
 protected:
  void SetUp() override {
    project_.stub("make",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > make-args\necho deploying\n");
    StreamTest::SetUp();  // after the stub, so start-up puts its folder on PATH
  }
  Response deploy(const std::string& query) { return stream("/api/deploy" + query, ""); }
};

TEST_F(DeployTest, RunsMakeWithTheHost) {
  // With the parameter given twice, the first value is used and the second ignored.
  Response s = deploy("?host=rp-f00d.local&host=other");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, event("> make deploy RP_HOST_NAME=rp-f00d.local") + event("deploying") +
                        event("Process finished successfully"));
  // Two lines mean two arguments: the target and one whole assignment.
  EXPECT_EQ(project_.read("make-args"), "deploy\nRP_HOST_NAME=rp-f00d.local\n");
}

TEST_F(DeployTest, HostRule) {
  const std::string longest(253, 'h');
  struct Case {
    std::string query;
    std::string message;  // "" when accepted
  };
  // 253 characters is the longest accepted host, and one more is refused. Values are judged after
  // decoding: %3A%3A1 is "::1" and passes, "rp+1" holds a space and fails, as do ';', '$(', '='
  // and '/'. A leading hyphen is refused too. The parameter name is case-sensitive, so "Host"
  // counts as missing.
  const Case cases[] = {
      {"?host=" + longest, ""},
      {"?host=%3A%3A1", ""},
      {"?host=board_1.lab", ""},
      {"", "Missing host parameter"},
      {"?host=", "Missing host parameter"},
      {"?Host=rp1", "Missing host parameter"},
      {"?host=" + longest + "h", "Invalid host parameter"},
      {"?host=rp+1", "Invalid host parameter"},
      {"?host=rp%3B1", "Invalid host parameter"},
      {"?host=%24(touch%20pwned)", "Invalid host parameter"},
      {"?host=a%3Db", "Invalid host parameter"},
      {"?host=a%2Fb", "Invalid host parameter"},
      {"?host=-n", "Invalid host parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Clears the record of the previous case, or a stale file would satisfy or break the checks
    // below. The result is ignored because the file may not exist.
    std::remove(project_.path("make-args").c_str());
    Response s = deploy(c.query);
    if (c.message.empty()) {
      EXPECT_EQ(s.status, 200);
      EXPECT_NE(s.body.find(event("Process finished successfully")), std::string::npos);
      EXPECT_TRUE(project_.exists("make-args"));
    } else {
      EXPECT_EQ(s.status, 400);
      EXPECT_EQ(s.body, c.message + "\n");
      EXPECT_FALSE(project_.exists("make-args"));
    }
  }
  // The body is never read for the host.
  EXPECT_EQ(stream("/api/deploy", "host=rp1").status, 400);
  EXPECT_FALSE(project_.exists("pwned"));
}

}  // namespace

// The run reply's bytes are what the browser and outside clients parse: each
// line goes out as its own chunk holding exactly one event, bytes unchanged
// (colour escapes, bytes that are not UTF-8, a line at the length limit), the
// echo first and the final line last.
TEST_F(StreamTest, ReplyBytesOneChunkPerEvent) {
  const std::string longLine(65535, 'x');
  // printf pads an empty string to 65,535 spaces and tr turns them into the long line. The octal
  // escapes are doubled so that the shell's printf, not the C++ compiler, produces the bytes.
  // "tail" has no line feed.
  vantrel("printf '\\033[1;31mred\\033[0m plain\\n'\n"
          "printf 'bad \\377\\376 utf8 \\303\\n'\n"
          "printf '%65535s\\n' '' | tr ' ' x\n"
          "printf 'tail'\n");
  // Reads chunk by chunk over a raw connection; the joined body that run() returns would hide
  // where one chunk ends and the next begins.
  Connection c;
  c.send(postRequest("/api/run", runBody(R"(["./vantrel","-v"])")));
  const Response head = c.readHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Cache-Control"), "no-cache");
  EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  const std::vector<std::string> want = {
      event("> [./vantrel -v]"),
      event("\033[1;31mred\033[0m plain"),
      event("bad \377\376 utf8 \303"),
      event(longLine),
      event("tail"),
      event("Process finished successfully"),
  };
  for (const std::string& w : want) {
    const std::optional<std::string> chunk = c.readChunk(5s);
    // Stops the test on a missing chunk, since the next line dereferences the optional.
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(*chunk, w);
  }
  EXPECT_FALSE(c.readChunk(5s).has_value());  // the body ends there
}

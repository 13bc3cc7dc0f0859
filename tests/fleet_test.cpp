// The board fleet as a client sees it: the board list endpoint, the status
// probe, interrupt and reboot, and the background monitor's write-back. ssh
// is a stub on the server's PATH that records its arguments and answers as
// each test tells it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "harness/harness.hpp"

using namespace harness;

namespace {

using Check = ServerTest;
using Devices = ServerTest;
using History = ServerTest;
using Kill = ServerTest;
using Monitor = ServerTest;
using Reboot = ServerTest;
using RemoteTarget = ServerTest;

using Args = std::vector<std::string>;

// An empty argument list, the value recordedArgs gives when nothing was recorded.
const Args kNoArgs;

// An ssh stub: records its arguments NUL-separated in ssh.args (the last
// call) and appends one line per call to ssh.calls, then runs body.
void stubSSH(const Project& p, std::string_view body) {
  // printf reuses its format for each argument, so every argument ends in its own NUL and the
  // newlines inside the probe script survive. The first redirection truncates ssh.args on each
  // call, while the second appends to ssh.calls, which is what lets the calls be counted.
  p.stub("ssh", "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + p.path("ssh.args") + "\necho call >> " +
                    p.path("ssh.calls") + "\n" + std::string(body));
}

// Cuts the record at each NUL, which ends an argument rather than separating two: "a", NUL, "b",
// NUL gives {"a", "b"}. An empty argument is kept as an empty string, and text after the last NUL
// would be dropped.
Args recordedArgs(const Project& p) {
  Args args;
  const std::string raw = p.read("ssh.args");
  std::size_t start = 0;
  for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(raw.substr(start, end - start));
  }
  return args;
}

// Counts the newlines in ssh.calls, one for each run of the stub, whether the monitor or a request
// caused it. Tests that send requests while a device list is present therefore count both
// together.
int sshCalls(const Project& p) {
  const std::string calls = p.read("ssh.calls");
  return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
}

// What the server logged beyond its start-up line about the venv.
std::string logged(const Server& s) {
  // Copies the server's error output line by line and leaves out the venv line. The other lines
  // keep their order and their newlines, so a test can match the whole result against one regex
  // and thereby also prove that nothing else was logged.
  std::string out;
  const std::string err = s.err();
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    // Steps past the newline so that it stays part of the line; a last line without one runs to
    // the end of the text. For "a\nb" the pieces are characters 0 to 2 and 2 to 3.
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(start, end - start);
    if (line.find("[INIT] Using isolated venv at ") == std::string::npos) out += line;
    start = end;
  }
  return out;
}

// The remote script expected as ssh's last argument, compared byte for byte, so a change to the
// server's script has to be repeated here, leading newline included. The transmit test reads a
// 32-bit word and wants bit 4 or 5 set with bit 7 clear: 0x10 prints the active marker, 0x90 the
// idle one. If python3 or the mapping fails, the last echo prints the unknown marker instead.
const std::string kScript =
    "\npgrep -x vantrel > /dev/null && echo __RP_VANTREL_ACTIVE__ || echo __RP_VANTREL_STANDBY__\n"
    "python3 -c \"import struct,mmap,os\n"
    "f=open('/dev/mem','rb',buffering=0)\n"
    "m=mmap.mmap(f.fileno(),4,mmap.MAP_SHARED,mmap.PROT_READ,offset=0x40200000)\n"
    "v=struct.unpack('<I',m[:4])[0]\n"
    "m.close();f.close()\n"
    "print('__RP_TX_ACTIVE__' if (v & ((1<<4)|(1<<5))) and not (v & (1<<7)) else '__RP_TX_IDLE__')\" "
    "2>/dev/null || echo __RP_TX_UNKNOWN__\n";

// These endpoints take the same host and user object, and one test runs the same bad requests
// against each of them.
const char* const kTargetEndpoints[] = {"/api/devices/check", "/api/kill", "/api/devices/reboot"};

// Compares the whole body, so callers must spell out the trailing newline. A mismatch prints the
// raw response.
void expectError(const Response& r, int status, std::string_view body) {
  EXPECT_EQ(r.status, status) << r.raw;
  EXPECT_EQ(r.body, body) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << r.raw;
}

// --- /api/devices -----------------------------------------------------------

TEST_F(Devices, GetReturnsTheFileAsItLies) {
  Server& s = startServer();
  Response r = get("/api/devices");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Answering "[]" for a missing list must not create the file.
  EXPECT_FALSE(p.exists("devices.json"));

  // An empty file is answered like a missing one, not as an empty body.
  p.write("devices.json", "");
  r = get("/api/devices");
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  // This is not valid JSON, yet it has to come back unchanged: GET neither parses nor escapes what
  // it finds, and still calls it JSON.
  const std::string odd = "{ \"not\": [a list\n\t<&>";
  p.write("devices.json", odd);
  r = get("/api/devices");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, odd);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The monitor's first cycle met no file: no probe, no log line.
  EXPECT_EQ(sshCalls(p), 0);
  EXPECT_EQ(logged(s), "");
}

TEST_F(Devices, GetUnreadableFileIs500) {
  p.mkdir("devices.json");  // exists, but cannot be read as a file
  startServer();
  const Response r = get("/api/devices");
  EXPECT_EQ(r.status, 500) << r.raw;
  // The wording of the error is left open, but it has to name the file.
  EXPECT_NE(r.body.find("devices.json"), std::string::npos) << r.body;
}

TEST_F(Devices, PostStoresTheNormalisedList) {
  struct Case {
    const char* body;
    const char* stored;
  };
  // A bare null and null elements are accepted as well as objects. An empty list or object stays
  // on one line however it was spaced in the request.
  const Case cases[] = {
      {"null", "null"},
      {" [ ] ", "[]"},
      {"[null]", "[\n  null\n]"},
      {"[{\"user\":\"root\",\"host\":\"rp-1\",\"z\":1.0,\"a\":{\"y\":[1e2,true],\"x\":\"<&>\"}},{}]",
       "[\n  {\n    \"a\": {\n      \"x\": \"\\u003c\\u0026\\u003e\",\n      \"y\": [\n        100,\n        "
       "true\n"
       "      ]\n    },\n    \"host\": \"rp-1\",\n    \"user\": \"root\",\n    \"z\": 1\n  },\n  {}\n]"},
  };
  startServer();
  for (const Case& c : cases) {
    const Response r = post("/api/devices", c.body);
    EXPECT_EQ(r.status, 200) << c.body << "\n" << r.raw;
    EXPECT_EQ(r.body, "");
    // Success carries neither a body nor a type for one.
    EXPECT_FALSE(r.has("Content-Type")) << r.raw;
    EXPECT_EQ(p.read("devices.json"), c.stored) << c.body;
    EXPECT_EQ(get("/api/devices").body, c.stored) << c.body;
  }
}

TEST_F(Devices, PostRefusesWhatIsNotAListOfObjects) {
  // Already in the form the monitor's write-back gives it, so only a POST could change it.
  const std::string before =
      "[\n  {\n    \"host\": \"keep\",\n    \"last_checked\": null,\n    \"status\": null,\n"
      "    \"tx_status\": null\n  }\n]";
  // The entry has a host but no user, so it is no complete address and its three state fields stay
  // null when the monitor writes the list back.
  p.write("devices.json", before);
  startServer();
  // Covers an empty body, values that are no list, lists holding a number, string or list, a
  // second value after the first, and broken syntax. One bad element refuses the whole list, as
  // "[{}, \"x\"]" shows.
  const char* bodies[] = {"",      "{\"host\":\"h\"}", "[1]", "[{}, \"x\"]", "[[]]", "true",
                          "[] []", "[{\"a\":}]"};
  for (const char* body : bodies) {
    const Response r = post("/api/devices", body);
    EXPECT_EQ(r.status, 400) << body << "\n" << r.raw;
    // A body of one byte could be just a newline; the reply has to say something.
    EXPECT_GT(r.body.size(), 1u) << body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // Checked after each body, so a refused POST that truncated or partly wrote the file would be
    // caught at the request that did it.
    EXPECT_EQ(p.read("devices.json"), before) << body;
  }
}

TEST_F(Devices, OtherMethodsAre405) {
  startServer();
  // The lower-case "get" is here because HTTP methods are case-sensitive: it must not be taken for
  // GET.
  for (const char* method : {"HEAD", "PUT", "DELETE", "get"}) {
    const Response r = request(method, "/api/devices");
    EXPECT_EQ(r.status, 405) << method << "\n" << r.raw;
    // A reply to HEAD has no body, so there is no text to compare.
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(r.body, "Method Not Allowed\n") << method;
    }
  }
}

// --- request errors shared by check, kill and reboot -------------------------

TEST_F(RemoteTarget, RequestErrorsNeverReachSSH) {
  // The stub would succeed, so a request that got through to ssh would show up in the call count
  // at the end instead of as an error here.
  stubSSH(p, "exit 0\n");
  startServer();
  for (const char* target : kTargetEndpoints) {
    for (const char* method : {"GET", "HEAD", "PUT"}) {
      const Response r = request(method, target, "{\"host\":\"h\",\"user\":\"u\"}");
      EXPECT_EQ(r.status, 405) << target << " " << method;
      if (std::string_view(method) != "HEAD") {
        EXPECT_EQ(r.body, "Method Not Allowed\n");
      }
    }
    // A missing, empty or null field counts as absent, and so does a null document: all give the
    // same message. The decoder accepts each of these bodies; it is the check after it that
    // refuses them.
    for (const char* body : {"{\"host\":\"h\"}", "{\"user\":\"u\",\"host\":\"\"}",
                             "{\"host\":\"h\",\"user\":null}", "null", "{}"}) {
      expectError(post(target, body), 400, "Host and User are required\n");
    }
    // Decoder failures carry the decoder's own text.
    for (const char* body : {"", "{\"host\":", "{\"host\":1,\"user\":\"u\"}", "[\"h\",\"u\"]"}) {
      const Response r = post(target, body);
      EXPECT_EQ(r.status, 400) << target << " " << body;
      EXPECT_GT(r.body.size(), 1u);
      // The two kinds of 400 must stay distinguishable: text that does not decode, or a field of
      // the wrong type, is not reported as a missing field.
      EXPECT_EQ(r.body.find("Host and User are required"), std::string::npos) << body;
    }
  }
  // One count covers all the endpoints and bodies above. There is no devices.json in this test, so
  // the monitor has nothing to probe and cannot add calls of its own.
  EXPECT_EQ(sshCalls(p), 0);
}

// --- /api/devices/check ------------------------------------------------------

TEST_F(Check, RunsTheProbeWithTheExactArguments) {
  stubSSH(p, "echo __RP_VANTREL_STANDBY__; echo __RP_TX_IDLE__\n");
  startServer();
  // Keys in another letter case are accepted; anything after the first value is ignored.
  const Response r = post("/api/devices/check", "{\"HOST\":\"rp-f0.local\",\"User\":\"root\",\"x\":1} junk");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"status\":\"standby\",\"tx_status\":\"idle\"}\n");
  // BatchMode keeps ssh from asking for a password nobody could type, and ConnectTimeout bounds
  // the wait for a connection to 3 seconds. The "--" ends the options, so a destination that
  // starts with a dash is not read as one. The script is a single argument.
  const Args want{"-o", "BatchMode=yes", "-o", "ConnectTimeout=3", "--", "root@rp-f0.local", kScript};
  EXPECT_EQ(recordedArgs(p), want);
  // Pins the length of the expected text itself, so an edit to kScript also has to be made
  // knowingly here.
  EXPECT_EQ(kScript.size(), 420u);
}

// Swaps the stub's output under a running server and compares the complete JSON reply. An
// unreachable board is a result and not a request error, so the status is 200 throughout.
TEST_F(Check, ClassifiesByMarkers) {
  struct Case {
    const char* stub;
    const char* reply;
  };
  // The order of the markers does not matter, and the transmitting marker wins over the idle one
  // when both appear. With no marker at all the reply is standby and unknown. A non-zero exit or a
  // signal makes the board offline whatever was printed: the markers are then only part of the
  // error text, which is the exit state, ": " and the output of both streams.
  const Case cases[] = {
      {"echo __RP_TX_ACTIVE__; echo __RP_VANTREL_ACTIVE__",
       "{\"status\":\"active\",\"tx_status\":\"transmitting\"}\n"},
      {"echo __RP_TX_IDLE__; echo __RP_TX_ACTIVE__",
       "{\"status\":\"standby\",\"tx_status\":\"transmitting\"}\n"},
      {"echo __RP_VANTREL_ACTIVE__; echo __RP_TX_UNKNOWN__",
       "{\"status\":\"active\",\"tx_status\":\"unknown\"}\n"},
      {"true", "{\"status\":\"standby\",\"tx_status\":\"unknown\"}\n"},
      // Markers count wherever they stand, also in ssh's own error output.
      {"echo 'banner x__RP_VANTREL_ACTIVE__' >&2; printf __RP_TX_IDLE__",
       "{\"status\":\"active\",\"tx_status\":\"idle\"}\n"},
      {"echo 'ssh: connect to host h port 22: Connection refused' >&2; exit 255",
       "{\"error\":\"exit status 255: ssh: connect to host h port 22: Connection "
       "refused\\n\",\"status\":\"offline\","
       "\"tx_status\":\"unknown\"}\n"},
      {"echo __RP_VANTREL_ACTIVE__; echo '<__RP_TX_ACTIVE__>'; exit 1",
       "{\"error\":\"exit status 1: "
       "__RP_VANTREL_ACTIVE__\\n\\u003c__RP_TX_ACTIVE__\\u003e\\n\",\"status\":\"offline\","
       "\"tx_status\":\"unknown\"}\n"},
      {"kill -9 $$", "{\"error\":\"signal: killed: \",\"status\":\"offline\",\"tx_status\":\"unknown\"}\n"},
  };
  stubSSH(p, "exit 0\n");  // the venv must exist at start to be put on PATH
  startServer();
  for (const Case& c : cases) {
    // Rewrites the script at the same path, so the server runs the new body without a restart.
    stubSSH(p, c.stub);
    const Response r = post("/api/devices/check", "{\"host\":\"h\",\"user\":\"u\"}");
    EXPECT_EQ(r.status, 200) << c.stub;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.reply) << c.stub;
  }
}

TEST_F(Check, SSHThatCannotStartIsOffline) {
  // The file exists and is found on PATH, but its interpreter does not, so starting it fails
  // before any line of the stub runs. This differs from an ssh that runs and exits with an error.
  p.stub("ssh", "#!/nonexistent/interpreter\n");
  startServer();
  const Response r = post("/api/devices/check", "{\"host\":\"h\",\"user\":\"u\"}");
  EXPECT_EQ(r.status, 200);
  // The system's wording is left open and only has to mention ssh. The ": " before the closing
  // quote is the usual separator, followed by no output because nothing ran.
  static const std::regex want(R"(\{"error":"[^"]*ssh[^"]*: ","status":"offline","tx_status":"unknown"\}\n)");
  EXPECT_TRUE(std::regex_match(r.body, want)) << r.body;
}

// --- /api/kill and /api/devices/reboot --------------------------------------

TEST_F(Kill, ExactArgumentsAndBothOutcomes) {
  // The noise shows that the output of a successful command is not passed on in the reply.
  stubSSH(p, "echo noise; exit 0\n");
  startServer();
  Response r = post("/api/kill", "{\"host\":\"rp-1\",\"user\":\"root\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Successfully sent SIGINT to remote vantrel process");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // Unlike the probe and the reboot, this call has no -o options before the "--". The remote
  // command is passed as separate words.
  EXPECT_EQ(recordedArgs(p), (Args{"--", "root@rp-1", "killall", "-INT", "vantrel"}));

  stubSSH(p, "echo 'vantrel: no process found' >&2; exit 1\n");
  r = post("/api/kill", "{\"host\":\"rp-1\",\"user\":\"root\"}");
  // There are two newlines at the end: the first belongs to ssh's own output, the second closes
  // the error reply.
  expectError(r, 500, "Failed to interrupt: exit status 1\nOutput: vantrel: no process found\n\n");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // A client can tell from this header that there was nothing to interrupt, without parsing the
  // message, although the status is 500 as for any other failure.
  EXPECT_EQ(r.header("X-Failure-Code"), "nothing-running");
}

// The exit status alone does not decide the code: a refused route and a connection closed by the
// remote host both exit with 255, yet the first is "unreachable" and the second "failed". The text
// ssh printed makes the difference.
TEST_F(Kill, AFailureNamesItsKindInAHeader) {
  const struct {
    const char* ssh;
    const char* code;
  } cases[] = {
      {"echo 'ssh: connect to host rp-1 port 22: No route to host' >&2; exit 255\n", "unreachable"},
      {"echo 'ssh: Could not resolve hostname rp-1: Name or service not known' >&2; exit 255\n", "unreachable"},
      {"echo 'killall: vantrel: Operation not permitted' >&2; exit 1\n", "failed"},
      {"echo 'Connection to rp-1 closed by remote host.' >&2; exit 255\n", "failed"},
  };
  // A stub has to be in place before the server starts, since that is when it looks for ssh; the
  // loop then only replaces its content.
  stubSSH(p, cases[0].ssh);
  startServer();
  for (const auto& c : cases) {
    stubSSH(p, c.ssh);
    const Response r = post("/api/kill", "{\"host\":\"rp-1\",\"user\":\"root\"}");
    EXPECT_EQ(r.status, 500) << c.ssh;
    EXPECT_EQ(r.header("X-Failure-Code"), c.code) << c.ssh;
  }
}

TEST_F(Reboot, ExactArgumentsLogsFailureAndAlwaysSucceeds) {
  // A board that goes down may cut the connection before ssh ends cleanly, so exit status 255 is a
  // normal outcome here and must not turn the reply into an error.
  stubSSH(p, "echo 'Connection to rp-2 closed by remote host.' >&2; exit 255\n");
  Server& s = startServer();
  Response r = post("/api/devices/reboot", "{\"host\":\"rp-2\",\"user\":\"pi\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Reboot command sent");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // The reboot call has BatchMode but no ConnectTimeout, and the remote command is a single word.
  EXPECT_EQ(recordedArgs(p), (Args{"-o", "BatchMode=yes", "--", "pi@rp-2", "reboot"}));
  // The match covers the whole log, so this must be the one line written. It is read straight
  // after the reply without waiting, which means that the server has to log before it answers.
  static const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Reboot command sent to pi@rp-2\. Note: SSH might disconnect: exit status 255\n)");
  EXPECT_TRUE(std::regex_match(logged(s), line)) << s.err();
  // ssh's output is not collected.
  EXPECT_EQ(s.err().find("closed by remote host"), std::string::npos);

  stubSSH(p, "exit 0\n");
  r = post("/api/devices/reboot", "{\"host\":\"rp-2\",\"user\":\"pi\"}");
  EXPECT_EQ(r.body, "Reboot command sent");
  const std::string log = logged(s);
  // The count is still 1 after the second request: a reboot command that ends with status 0 adds
  // no line to the one from the failure before it.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// The reply is the same whatever happened; a header tells whether ssh reached
// the board at all, which its exit status alone does not.
TEST_F(Reboot, HeaderSaysWhetherSshConnected) {
  // ssh uses 255 for its own errors and otherwise passes on the remote command's status, so 0 and
  // 1 both prove a connection. Among the 255 cases the message decides: a connection lost later
  // still counts as made, while a failed route, an unresolved name or a refused login does not.
  const struct {
    const char* stub;
    const char* connected;
  } cases[] = {
      {"exit 0\n", "yes"},
      {"echo 'Connection to rp-2 closed by remote host.' >&2; exit 255\n", "yes"},
      {"echo 'client_loop: send disconnect: Broken pipe' >&2; exit 255\n", "yes"},
      {"echo 'ssh: connect to host rp-2 port 22: No route to host' >&2; exit 255\n", "no"},
      {"echo 'ssh: Could not resolve hostname rp-2: Name or service not known' >&2; exit 255\n", "no"},
      {"echo 'pi@rp-2: Permission denied (publickey).' >&2; exit 255\n", "no"},
      {"echo 'reboot: not permitted'; exit 1\n", "yes"},
  };
  stubSSH(p, "exit 0\n");  // the server looks for ssh once, at its start
  startServer();
  for (const auto& c : cases) {
    stubSSH(p, c.stub);
    const Response r = post("/api/devices/reboot", "{\"host\":\"rp-2\",\"user\":\"pi\"}");
    EXPECT_EQ(r.status, 200) << c.stub;
    EXPECT_EQ(r.body, "Reboot command sent") << c.stub;
    EXPECT_EQ(r.header("X-Ssh-Connected"), c.connected) << c.stub;
  }
}

// --- the background monitor --------------------------------------------------

// Answers per destination: rp-on is active and transmitting, every other
// board is refused.
constexpr const char* kBoardsStub =
    "case \"$*\" in *root@rp-on*) echo __RP_VANTREL_ACTIVE__; echo __RP_TX_ACTIVE__; exit 0;; esac\n"
    "echo 'ssh: connect to host port 22: Connection refused' >&2; exit 255\n";

const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");

// Replaces every "last_checked" value that has the time stamp form by "T".
std::string maskStamps(const std::string& text) {
  // A null or differently formed value is left alone, so the comparison still shows which boards
  // were probed. The pattern has the single space after the colon that the stored form uses.
  static const std::regex stamp(R"("last_checked": "\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")");
  return std::regex_replace(text, stamp, "\"last_checked\": \"T\"");
}

// Gives the monitor one list with every kind of entry and compares the complete file it leaves
// behind, then checks that only the entries with an address cost an ssh call.
TEST_F(Monitor, FirstCycleWritesStateBack) {
  stubSSH(p, kBoardsStub);
  // The first board carries a stale status and fields the monitor does not know; the next two lack
  // a usable address, one because its host is a number. The refused board and the null element
  // complete the list.
  p.write("devices.json",
          "[{\"user\":\"root\",\"host\":\"rp-on\",\"label\":\"bench\",\"n\":2.0,\"status\":\"old\"},"
          "{\"label\":\"no address\"},"
          "{\"host\":7,\"user\":\"root\"},"
          "{\"host\":\"rp-off\",\"user\":\"root\"},"
          "null]");
  Server& s = startServer();
  // The field is absent from the list as written above, so its appearance shows that the first
  // cycle has written its results.
  ASSERT_TRUE(waitFor([&] { return p.read("devices.json").find("last_checked") != std::string::npos; }));
  // Unknown fields such as label survive, and n is normalised from 2.0 to 2. An object that was
  // not probed gets null in all three state fields, and the null element stays as it is. The error
  // of the refused board is not stored, only its status.
  const std::string want =
      "[\n"
      "  {\n    \"host\": \"rp-on\",\n    \"label\": \"bench\",\n    \"last_checked\": \"T\",\n    \"n\": "
      "2,\n"
      "    \"status\": \"active\",\n    \"tx_status\": \"transmitting\",\n    \"user\": \"root\"\n  },\n"
      "  {\n    \"label\": \"no address\",\n    \"last_checked\": null,\n    \"status\": null,\n"
      "    \"tx_status\": null\n  },\n"
      // A non-text host counts as empty: its partner is the entry above.
      "  {\n    \"host\": 7,\n    \"last_checked\": null,\n    \"status\": null,\n    \"tx_status\": null,\n"
      "    \"user\": \"root\"\n  },\n"
      "  {\n    \"host\": \"rp-off\",\n    \"last_checked\": \"T\",\n    \"status\": \"offline\",\n"
      "    \"tx_status\": \"unknown\",\n    \"user\": \"root\"\n  },\n"
      "  null\n"
      "]";
  const std::string written = p.read("devices.json");
  EXPECT_EQ(maskStamps(written), want) << written;
  // Only rp-on and rp-off have both a host and a user as text, so five entries make two calls.
  EXPECT_EQ(sshCalls(p), 2);
  EXPECT_EQ(logged(s), "");
}

// Uses two marker files as a handshake: the stub creates "probing" once the probe runs and then
// waits for "release", and the new list is posted in between. The wait gives up after 200 rounds
// of 0.05 s, about 10 s, so a failing test does not leave the stub running.
TEST_F(Monitor, PostDuringProbesIsMergedNotOverwritten) {
  // rp-slow's probe holds until the test releases it.
  stubSSH(p, "case \"$*\" in *@rp-slow*) touch " + p.path("probing") + "; i=0; while [ ! -e " +
                 p.path("release") +
                 " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; echo __RP_TX_IDLE__;; esac\n");
  // rp-gone answers at once and is missing from the list posted later, so its result has no entry
  // to go to and must not bring the board back.
  p.write("devices.json", "[{\"host\":\"rp-slow\",\"user\":\"u\"},{\"host\":\"rp-gone\",\"user\":\"u\"}]");
  startServer();
  // Once the marker exists the monitor has read the old list and is probing from it, so the POST
  // below is sure to fall between its read and its write.
  ASSERT_TRUE(waitFor([&] { return p.exists("probing"); }));
  // Not blocked by the running probe.
  const Response r =
      post("/api/devices",
           "[{\"host\":\"rp-new\",\"user\":\"u\"},{\"host\":\"rp-slow\",\"user\":\"u\",\"note\":\"kept\"},"
           "{\"host\":\"rp-slow\",\"user\":\"v\"}]");
  EXPECT_EQ(r.status, 200);
  p.write("release", "");
  ASSERT_TRUE(waitFor([&] { return p.read("devices.json").find("last_checked") != std::string::npos; }));
  // Results are merged into the posted list by host and user together. Only rp-slow with user u
  // gets the state fields and keeps its note; the same host with user v and the new board were not
  // in this cycle and do not even get nulls.
  EXPECT_EQ(maskStamps(p.read("devices.json")),
            "[\n  {\n    \"host\": \"rp-new\",\n    \"user\": \"u\"\n  },\n"
            "  {\n    \"host\": \"rp-slow\",\n    \"last_checked\": \"T\",\n    \"note\": \"kept\",\n"
            "    \"status\": \"standby\",\n    \"tx_status\": \"idle\",\n    \"user\": \"u\"\n  },\n"
            "  {\n    \"host\": \"rp-slow\",\n    \"user\": \"v\"\n  }\n]");
}

// Works with the same handshake as the test before, but removes the file while the probe is held,
// so the write-back finds no list to merge into. A deleted list has to stay deleted.
TEST_F(Monitor, FileDeletedDuringProbesIsNotRecreated) {
  stubSSH(p, "touch " + p.path("probing") + "; while [ ! -e " + p.path("release") +
                 " ]; do sleep 0.05; done\n" + "touch " + p.path("probed") + "\n");
  p.write("devices.json", "[{\"host\":\"rp-1\",\"user\":\"u\"}]");
  Server& s = startServer();
  ASSERT_TRUE(waitFor([&] { return p.exists("probing"); }));
  ::unlink(p.path("devices.json").c_str());
  p.write("release", "");
  // This marker is the last thing the stub does, so it shows that the probe is over but not yet
  // that the monitor has dealt with the result.
  ASSERT_TRUE(waitFor([&] { return p.exists("probed"); }));
  // There is no event to wait for when nothing should happen, so this leaves the monitor time in
  // which a wrong write would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(p.exists("devices.json"));
  EXPECT_EQ(logged(s), "");
}

// An empty file and a valid object that is no list both count as parse failures for the monitor,
// while GET still serves them: the first as "[]", the second as it lies. The monitor leaves the
// file untouched and makes no probe.
TEST_F(Monitor, UnparsableFileIsLogged) {
  struct Case {
    const char* content;
    const char* get;
  };
  for (const Case& c : {Case{"", "[]"}, Case{"{\"host\":\"h\"}", "{\"host\":\"h\"}"}}) {
    // A fresh project for each case; the fixture's stays unused.
    Project each;
    stubSSH(each, "exit 0\n");
    each.write("devices.json", c.content);
    // Declared after the project it runs in and so destroyed before it. The next round needs the
    // port again, because the client helpers connect to one fixed port.
    Server s(each);
    static const std::regex line(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Background Monitor Error: json parse failed: .+\n)");
    // The dot does not match a newline, so the condition holds only while the log is exactly one
    // complete line. Waiting is needed because the monitor works in the background.
    ASSERT_TRUE(waitFor([&] { return std::regex_match(logged(s), line); })) << s.err();
    EXPECT_EQ(get("/api/devices").body, c.get);
    EXPECT_EQ(each.read("devices.json"), c.content);
    EXPECT_EQ(sshCalls(each), 0);
  }
}

TEST_F(Monitor, UnreadableFileIsLogged) {
  // A directory in place of the file exists but cannot be read, which separates this error from
  // the missing file that the monitor passes over silently.
  p.mkdir("devices.json");
  Server& s = startServer();
  // The name has to appear twice: once in the fixed wording and once in the error text that
  // follows it.
  static const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Background Monitor Error: could not read devices.json: .*devices\.json.*\n)");
  ASSERT_TRUE(waitFor([&] { return std::regex_match(logged(s), line); })) << s.err();
}

// --- /api/monitor/history ----------------------------------------------------

// The monitor's probes and the checks, each board's in the order they ended.
TEST_F(History, KeepsEveryProbeOfEachBoard) {
  stubSSH(p, kBoardsStub);
  p.write("devices.json", "[{\"host\":\"rp-on\",\"user\":\"root\"},{\"host\":\"rp-off\",\"user\":\"root\"}]");
  startServer();
  // The write-back comes after the probes, so waiting for it puts the monitor's entries into the
  // history before the checks below add theirs.
  ASSERT_TRUE(waitFor([&] { return p.read("devices.json").find("last_checked") != std::string::npos; }));
  EXPECT_EQ(post("/api/devices/check", "{\"host\":\"rp-on\",\"user\":\"root\"}").status, 200);
  // A board that is not on the list has a history too: it was checked.
  EXPECT_EQ(post("/api/devices/check", "{\"host\":\"rp-new\",\"user\":\"pi\"}").status, 200);

  const Response r = get("/api/monitor/history");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const Result<json::Value> parsed = json::parseDocument(r.body);
  ASSERT_TRUE(parsed) << r.body;
  const json::Value& v = *parsed;
  // The reply states how many entries are kept; a limit one above it, 101, is refused further
  // down.
  EXPECT_EQ(v.asObject().at("kept").asNumber(), 100);
  const json::Array& boards = v.asObject().at("boards").asArray();
  // Two boards from the list and one that was only checked. They come sorted by host, not in the
  // order of the list, where rp-on stands first.
  ASSERT_EQ(boards.size(), 3u) << r.body;
  // Returns a reference into the parsed document, which stays alive to the end of the test.
  const auto board = [&](std::size_t i) -> const json::Object& { return boards[i].asObject(); };
  EXPECT_EQ(board(0).at("host").asString(), "rp-new");
  EXPECT_EQ(board(1).at("host").asString(), "rp-off");
  EXPECT_EQ(board(2).at("host").asString(), "rp-on");

  const json::Array& on = board(2).at("entries").asArray();
  // One entry from the monitor's first cycle and one from the check, oldest first.
  ASSERT_EQ(on.size(), 2u);
  const json::Object& first = on[0].asObject();
  EXPECT_EQ(first.at("source").asString(), "monitor");
  EXPECT_EQ(first.at("status").asString(), "active");
  EXPECT_EQ(first.at("tx_status").asString(), "transmitting");
  EXPECT_GE(first.at("seconds").asNumber(), 0);
  EXPECT_TRUE(std::regex_match(first.at("time").asString(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  // A successful probe has no error key at all, rather than an empty or null one.
  EXPECT_EQ(first.count("error"), 0u);
  EXPECT_EQ(on[1].asObject().at("source").asString(), "check");
  // Stamps of this fixed width, all in UTC, sort as text in the order of time, so comparing the
  // strings is enough.
  EXPECT_LE(first.at("time").asString(), on[1].asObject().at("time").asString());

  const json::Object& off = board(1).at("entries").asArray().at(0).asObject();
  EXPECT_EQ(off.at("status").asString(), "offline");
  EXPECT_EQ(off.at("error").asString(), "exit status 255: ssh: connect to host port 22: Connection refused\n");

  // One board, its newest entry.
  const Response one = get("/api/monitor/history?host=rp-on&user=root&limit=1");
  const Result<json::Value> oneParsed = json::parseDocument(one.body);
  ASSERT_TRUE(oneParsed) << one.body;
  const json::Value& ov = *oneParsed;
  const json::Array& only = ov.asObject().at("boards").asArray();
  ASSERT_EQ(only.size(), 1u) << one.body;
  ASSERT_EQ(only[0].asObject().at("entries").asArray().size(), 1u);
  EXPECT_EQ(only[0].asObject().at("entries").asArray()[0].asObject().at("source").asString(), "check");
  // A board without a history is an empty result and not an error.
  EXPECT_EQ(get("/api/monitor/history?host=rp-gone&user=root").body, "{\"kept\":100,\"boards\":[]}\n");

  // The limit must be a number from 1 up to the kept count, and a host needs a user beside it; an
  // empty host is refused as well.
  for (const char* bad : {"?limit=0", "?limit=101", "?limit=x", "?host=rp-on", "?host=&user=root"}) {
    EXPECT_EQ(get(std::string("/api/monitor/history") + bad).status, 400) << bad;
  }
  EXPECT_EQ(post("/api/monitor/history", "").status, 405);
}

}  // namespace

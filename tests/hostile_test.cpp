// The server against a hostile client: ways out of the file trees, line
// breaks smuggled towards headers and log lines, JSON nested without end,
// heads too large, bodies that stop, and a sender that barely sends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.hpp"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kInsideSecret = "SECRET-IN-PROJECT-ROOT";
constexpr std::string_view kBesideSecret = "SECRET-BESIDE-PROJECT";

// The server is alive and still answers a plain request.
void expectAlive(const Server& server) {
  const Response r = get("/data/session_1/trace.csv");
  EXPECT_EQ(r.status, 200) << r.raw << "\nserver stderr:\n" << server.err();
}

class HostileTest : public testing::Test {
 protected:
  void SetUp() override {
    project.write("webui/static/index.html", "<!doctype html><title>panel</title>\n");
    project.write("webui/static/assets/app.js", "console.log(1)\n");
    project.write("data/session_1/trace.csv", "t,v\n0,1\n");
    project.write("secret.txt", kInsideSecret);
    // Beside the project directory, so it is outside everything the server
    // was given; its name shares the project's, as a sibling's would.
    besidePath = project.dir() + "-secret.txt";
    besideName = besidePath.substr(besidePath.rfind('/') + 1);
    writeBeside(besidePath, kBesideSecret);
    server.emplace(project);
  }
  void TearDown() override {
    server.reset();
    ::unlink(besidePath.c_str());
  }
  static void writeBeside(const std::string& path, std::string_view content) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  Project project;
  std::string besidePath;
  std::string besideName;
  std::optional<Server> server;
};

// Follows redirects a few steps the way a browser would resolve them.
Response getFollowing(std::string target, int hops = 5) {
  Response r = get(target);
  while (hops-- > 0 && r.status == 301) {
    std::string loc = r.header("Location");
    if (loc.empty() || loc.find("://") != std::string::npos) break;
    if (loc.front() != '/') {
      const std::string path = target.substr(0, target.find('?'));
      loc = path.substr(0, path.rfind('/') + 1) + loc;
    }
    target = loc;
    r = get(target);
  }
  return r;
}

TEST_F(HostileTest, NoTargetReachesFilesOutsideTheTrees) {
  // Ways to write ".." and "/" that a decoder, a cleaner or the file system
  // might each read differently.
  const std::vector<std::string> dots = {"..", "%2e%2e", "%2E%2E", ".%2e", "%2e.", "%252e%252e", "%c0%ae%c0%ae",
                                         "%e0%80%ae%e0%80%ae"};
  const std::vector<std::string> seps = {"/", "%2f", "%2F", "%252f", "\\", "%5c", "%c0%af", "//", "/./"};
  std::vector<std::string> targets;
  for (const std::string& tree : {std::string("/"), std::string("/data/")}) {
    for (const auto& d : dots) {
      for (const auto& s : seps) {
        std::string up;
        for (int depth = 0; depth < 3; ++depth) {
          up += d + s;
          targets.push_back(tree + up + "secret.txt");
          targets.push_back(tree + up + besideName);
        }
      }
    }
  }
  for (const std::string& more : std::vector<std::string>{
           "/data/session_1/../../secret.txt",
           "/data/session_1/..%2f..%2fsecret.txt",
           "/data/%2e%2e%2fsecret.txt",
           "/data/..%00/secret.txt",
           "/data/session_1/trace.csv%00/../../secret.txt",
           "/%00../secret.txt",
           "/..%00/secret.txt",
           "/data%2f..%2fsecret.txt",
           "/data/.%2e/.%2e/" + besideName,
           "/data/..;/secret.txt",
           "/data/..%3b/secret.txt",
           "/%2e%2e%5c%2e%2e%5csecret.txt",
           "/data/....//....//secret.txt",
           "/data/%u002e%u002e/secret.txt",
       }) {
    targets.push_back(more);
  }
  // Absolute-form targets go through the same resolution.
  const std::size_t relative = targets.size();
  for (std::size_t i = 0; i < relative; i += 7) targets.push_back("http://localhost:3334" + targets[i]);

  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    const Response r = t.starts_with("http:") ? get(t) : getFollowing(t);
    ASSERT_NE(r.status, 0) << "no answer";
    EXPECT_EQ(r.raw.find(kInsideSecret), std::string::npos) << r.raw;
    EXPECT_EQ(r.raw.find(kBesideSecret), std::string::npos) << r.raw;
    if (r.status == 200) {
      // Only a listing inside a tree can be a 200 here; the project root
      // and /tmp hold "bin/" and the secrets' names.
      EXPECT_EQ(r.body.find("bin/"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("secret.txt"), std::string::npos) << r.body;
    }
  }

  // Targets that are not paths at all are refused outright.
  for (const std::string t : {"../secret.txt", "secret.txt", "*", "%2e%2e/secret.txt", "file:///etc/passwd"}) {
    SCOPED_TRACE(t);
    const Response r = raw("GET " + t + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(r.status, 400) << r.raw;
  }
  expectAlive(*server);
}

TEST_F(HostileTest, SymlinksPlacedInTheTreeAreFollowedButDotDotStaysLexical) {
  const std::string outside = project.dir() + "-shared";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  writeBeside(outside + "/ok.txt", "SHARED");
  ASSERT_EQ(::symlink(outside.c_str(), project.path("data/shared").c_str()), 0);

  EXPECT_EQ(get("/data/shared/ok.txt").body, "SHARED");
  EXPECT_NE(get("/data/shared/").body.find("ok.txt"), std::string::npos);
  // ".." after the link is resolved in the URL, not on disk: it lands on
  // /data/ and so can never reach the link target's parent.
  for (const std::string& t : std::vector<std::string>{"/data/shared/../" + besideName, "/data/shared/%2e%2e/" + besideName,
                               "/data/shared/..%2f" + besideName}) {
    SCOPED_TRACE(t);
    const Response r = getFollowing(t);
    EXPECT_EQ(r.status, 404) << r.raw;
    EXPECT_EQ(r.raw.find(kBesideSecret), std::string::npos);
  }
  ::unlink((outside + "/ok.txt").c_str());
  ::rmdir(outside.c_str());
}

TEST_F(HostileTest, EncodedLineBreaksInTheQueryStayInsideLocation) {
  const std::string inject = "x=%0d%0aSet-Cookie:%20a=b&y=%0AX-Injected:%201&z=%0D";
  const char* paths[] = {
      "/data",                        // bare root of the data tree
      "//data/",                      // unclean path
      "/data/./session_1/",           // unclean path inside the tree
      "/index.html",                  // index redirect of the file server
      "/data/session_1",              // directory without its slash
      "/data/session_1/trace.csv/",   // file with a slash
  };
  for (const char* p : paths) {
    const std::string target = std::string(p) + "?" + inject;
    SCOPED_TRACE(target);
    const Response r = get(target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.count("Set-Cookie"), 0);
    EXPECT_EQ(r.count("X-Injected"), 0);
    EXPECT_NE(r.header("Location").find("?" + inject), std::string::npos) << r.header("Location");
    const std::string head = r.raw.substr(0, r.raw.find("\r\n\r\n") + 2);
    for (std::size_t i = 0; i < head.size(); ++i) {
      if (head[i] == '\n') {
        EXPECT_TRUE(i > 0 && head[i - 1] == '\r') << head;
      }
      if (head[i] == '\r') {
        EXPECT_TRUE(i + 1 < head.size() && head[i + 1] == '\n') << head;
      }
    }
  }
  // Raw line breaks never get as far as a handler.
  for (const std::string req : {"GET /data?x=\rSet-Cookie:%20a=b HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                 "GET /data?x=\nSet-Cookie: a=b HTTP/1.1\r\nHost: localhost\r\n\r\n"}) {
    const Response r = raw(req);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.count("Set-Cookie"), 0);
  }
  // A deploy host is a query value that would reach a command line.
  const Response deploy = post("/api/deploy?host=board%0d%0aSet-Cookie:%20a=b", "");
  EXPECT_EQ(deploy.status, 400);
  EXPECT_EQ(deploy.count("Set-Cookie"), 0);
}

TEST(Hostile, LineBreaksInARequestCannotForgeLogLines) {
  Project p;
  p.stub("ssh", "#!/bin/sh\nexit 255\n");
  Server s(p);
  const Response r =
      post("/api/devices/reboot",
           R"({"host":"board\n2001/01/01 00:00:00 forged\r\nx\u001b[2J\u001b]0;title\u0007\t\u007f\u009b2J\u202etxt.exe","user":"root"})");
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(waitFor([&] { return s.err().find("Reboot command sent to") != std::string::npos; })) << s.err();
  EXPECT_NE(s.err().find("\\x1b[2J\\x1b]0;title\\x07\\t\\x7f\\u009b2J\\u202etxt.exe"), std::string::npos) << s.err();
  // Nor a C1 control (U+009B, a CSI) or a bidi override as UTF-8.
  EXPECT_EQ(s.err().find("\xc2\x9b"), std::string::npos) << s.err();
  EXPECT_EQ(s.err().find("\xe2\x80\xae"), std::string::npos) << s.err();
  std::size_t pos = 0;
  const std::string err = s.err();
  while (pos < err.size()) {
    const auto nl = err.find('\n', pos);
    const std::string line = err.substr(pos, nl - pos);
    EXPECT_FALSE(line.starts_with("2001/01/01")) << err;
    // No control character reaches the operator's terminal: not CR, not ESC.
    for (const unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << err;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
}

TEST(Hostile, JsonNestedWithoutEndIsRefusedAndTheServerLives) {
  Project p;
  p.write("data/session_1/trace.csv", "t,v\n");
  p.write("devices.json", "[]");
  Server s(p);
  const std::string open(100000, '[');
  const std::string closed = std::string(5000, '[') + std::string(5000, ']');
  std::string objects;
  for (int i = 0; i < 50000; ++i) objects += "{\"a\":";
  const std::vector<std::string> bodies = {open, closed, objects, "{\"cmd\":" + open, "{\"password\":" + closed};
  for (const char* endpoint : {"/api/config", "/api/devices", "/api/run", "/api/login"}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(std::string(endpoint) + " " + body.substr(0, 12));
      const auto start = Clock::now();
      const Response r = post(endpoint, body);
      EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
  }
  EXPECT_FALSE(p.exists("vantrel_tui_config.json"));
  EXPECT_EQ(p.read("devices.json"), "[]");
  expectAlive(s);
}

// The head limits, 100 fields and 64 KiB in all, at their boundaries and far
// beyond, in each part of a head: a head over a limit gets 431 and the
// connection is closed; one within them is served.
TEST(Hostile, HeadLimits) {
  Project p;
  p.write("webui/static/a.txt", "a");
  p.write("data/session_1/trace.csv", "t,v\n");
  Server s(p);
  auto headWith = [](int fields, std::size_t valueBytes) {
    std::string h = "GET /a.txt HTTP/1.1\r\n";
    for (int i = 0; i < fields; ++i) h += "X-F" + std::to_string(i) + ": " + std::string(valueBytes, 'v') + "\r\n";
    return h + "\r\n";
  };
  const struct {
    const char* what;
    std::string head;
    int status;
  } cases[] = {
      {"100 fields", headWith(100, 10), 200},
      {"101 fields", headWith(101, 10), 431},
      {"60 KiB in 60 fields", headWith(60, 1000), 200},
      {"40 KiB in one field", headWith(1, 40 * 1024), 200},
      {"64 KiB in one field", headWith(1, 64 * 1024), 431},
      {"3,000 short fields", headWith(3000, 20), 431},
      {"an 80 KiB target", "GET /" + std::string(80 * 1024, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 431},
      {"a 100 KiB cookie", "GET / HTTP/1.1\r\nCookie: " + std::string(100 * 1024, 'c') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn;
    conn.send(c.head);
    const Response r = conn.read();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_TRUE(conn.closedByPeer());
    } else {
      EXPECT_EQ(r.body, "a");
    }
  }
  // A head that never ends is cut off at the limit, not buffered forever.
  Connection endless;
  endless.send("GET / HTTP/1.1\r\n");
  for (int i = 0; i < 80; ++i) endless.send("X-A: " + std::string(1024, 'a') + "\r\n");
  EXPECT_EQ(endless.read().status, 431);
  expectAlive(s);
}

TEST(Hostile, BodiesThatEndEarlyChangeNothing) {
  Project p;
  p.write("data/session_1/trace.csv", "t,v\n");
  p.write("devices.json", "[]");
  Server s(p);
  const int fdsAtStart = s.openFdCount();
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"w.bin\"\r\n\r\n" + std::string(100000, 'w');
  const std::vector<std::string> cut = {
      "POST /api/config HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":1}",
      "POST /api/devices HTTP/1.1\r\nContent-Length: 100\r\n\r\n[{\"host\":\"h\"}]",
      "POST /api/devices HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\ne\r\n[{\"host\":\"h\"}]\r\n",
      "POST /api/tx/upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 200000\r\n\r\n" +
          form,
      "POST /api/tx/upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + form.substr(0, 0x10000),
      "POST /api/login HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"password\":",
  };
  for (const auto& req : cut) {
    Connection c;
    c.send(req);
    ::shutdown(c.fd(), SHUT_WR);
    const Response r = c.read();
    // Either an error or no answer at all; never a success.
    EXPECT_TRUE(r.status == 0 || r.status >= 400) << req.substr(0, 40) << "\n" << r.raw;
  }
  EXPECT_FALSE(p.exists("vantrel_tui_config.json"));
  EXPECT_EQ(p.read("devices.json"), "[]");
  EXPECT_FALSE(p.exists("waveforms/w.bin"));
  EXPECT_TRUE(waitFor([&] { return s.openFdCount() <= fdsAtStart; })) << s.openFdCount() << " descriptors open";
  expectAlive(s);
}

// Sends body bytes until the server answers or closes, at most `most`.
// Returns how many were sent.
std::size_t sendUntilAnswered(Connection& c, std::size_t most) {
  const std::string chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  while (sent < most) {
    pollfd pfd{c.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 0) > 0) break;
    const ssize_t n = ::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

TEST(Hostile, EndlessBodiesAreRefusedWithoutBeingHeld) {
  Project p;
  p.write("data/session_1/trace.csv", "t,v\n");
  p.write("devices.json", "[]");
  Server s(p);
  for (const char* endpoint :
       {"/api/config", "/api/devices", "/api/run", "/api/login", "/api/kill", "/api/devices/reboot",
        "/api/devices/check"}) {
    SCOPED_TRACE(endpoint);
    Connection c;
    c.send(std::string("POST ") + endpoint + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 68719476736\r\n\r\n[");
    const std::size_t sent = sendUntilAnswered(c, std::size_t{160} << 20);
    EXPECT_LT(sent, std::size_t{160} << 20) << "the server kept reading";
    const Response r = c.read();
    EXPECT_TRUE(r.status == 413 || r.status == 400) << r.raw.substr(0, 200);
  }
  EXPECT_EQ(p.read("devices.json"), "[]");
  expectAlive(s);
}

TEST(Hostile, SlowSendersDoNotHoldUpOthers) {
  Project p;
  p.write("data/session_1/trace.csv", "t,v\n0,1\n");
  Server s(p);
  const std::string body = R"({"slow":true})";
  const std::string head = "POST /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  Connection slowBody;
  slowBody.send(head);
  Connection slowHead;
  const std::string headBytes = "GET /data/session_1/trace.csv HTTP/1.1\r\nHost: localhost\r\n\r\n";

  // One byte a second on each slow connection for four seconds; meanwhile
  // every other request is answered at once.
  for (int i = 0; i < 4; ++i) {
    slowBody.send(body.substr(i, 1));
    slowHead.send(headBytes.substr(i, 1));
    const auto start = Clock::now();
    EXPECT_EQ(get("/data/session_1/trace.csv").body, "t,v\n0,1\n");
    EXPECT_EQ(post("/api/devices", "[]").status, 200);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  // Both slow requests complete normally once the rest arrives.
  slowBody.send(body.substr(4));
  EXPECT_EQ(slowBody.read().status, 200);
  EXPECT_NE(p.read("vantrel_tui_config.json").find("\"slow\": true"), std::string::npos);
  slowHead.send(headBytes.substr(4));
  EXPECT_EQ(slowHead.read().body, "t,v\n0,1\n");
}

}  // namespace

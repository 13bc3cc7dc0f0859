// Start-up and the HTTP connection layer, seen from outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <thread>

#include "harness/harness.hpp"

using namespace harness;

namespace {

using Protocol = ServerTest;
using Startup = ServerTest;

const std::string bannerDisabled =
    "Server is running on http://localhost:3334\nAuthentication is DISABLED (no AUTH_PASSWORD in .env)\n";
const std::string bannerEnabled = "Server is running on http://localhost:3334\nAuthentication is ENABLED\n";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Log lines other than the background monitor's, which may come at any time.
std::vector<std::string> ownLogLines(const std::string& err) {
  std::vector<std::string> out;
  for (auto& l : lines(err)) {
    if (l.find("Background Monitor") == std::string::npos) out.push_back(l);
  }
  return out;
}

const std::regex logPrefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");

std::string logMessage(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, logPrefix)) return "<not a log line: " + line + ">";
  return m[1];
}

TEST_F(Startup, BannerWithoutPassword) {
  Server& s = startServer();
  EXPECT_TRUE(waitFor([&] { return s.out() == bannerDisabled; })) << s.out();
  EXPECT_TRUE(ownLogLines(s.err()).empty()) << s.err();
}

TEST_F(Startup, BannerWithPassword) {
  p.write(".env", "# panel\r\nAUTH_PASSWORD=secret\r\n");
  Server& s = startServer();
  EXPECT_TRUE(waitFor([&] { return s.out() == bannerEnabled; })) << s.out();
}

TEST_F(Startup, VenvGoesOnPathAndIsLoggedBeforeBanner) {
  p.mkdir("bin/venv/bin");
  p.write("vantrel", "#!/bin/sh\necho \"PATH=$PATH\"\n", 0755);
  Server& s = startServer();
  ASSERT_TRUE(waitFor([&] { return s.out() == bannerDisabled; })) << s.out();
  // The log line is written before the banner, so it is there by now.
  const auto logs = ownLogLines(s.err());
  ASSERT_EQ(logs.size(), 1u) << s.err();
  EXPECT_EQ(logMessage(logs[0]), "[INIT] Using isolated venv at " + p.dir() + "/bin/venv/bin");

  const auto r = post("/api/run", R"({"cmd":["./vantrel"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  EXPECT_NE(r.body.find("data: PATH=" + p.dir() + "/bin/venv/bin:" + path + "\n\n"), std::string::npos)
      << r.body;
}

TEST_F(Startup, UnsetPathBecomesVenvAndColon) {
  p.mkdir("bin/venv/bin");
  p.write("vantrel", "#!/bin/sh\necho \"PATH=$PATH\"\n", 0755);
  startServer(true, {"HOME=/root"});
  const auto r = post("/api/run", R"({"cmd":["./vantrel"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("data: PATH=" + p.dir() + "/bin/venv/bin:\n\n"), std::string::npos) << r.body;
}

TEST_F(Startup, PortTakenPrintsBannerLogsOnceAndExits1) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Closed on every path: a listener left behind would swallow the
  // connections of later tests in this process.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3334);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  Server& s = startServer(false);
  EXPECT_EQ(s.waitExit(std::chrono::seconds(10)), 1);
  EXPECT_EQ(s.out(), bannerDisabled);
  const auto logs = ownLogLines(s.err());
  ASSERT_EQ(logs.size(), 1u) << s.err();
  EXPECT_EQ(logMessage(logs[0]), "listen tcp :3334: bind: address already in use");
}

// ---------------------------------------------------------------- protocol

TEST_F(Protocol, UnparsableRequestsGet400AndClose) {
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: localhost\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET noslash HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "POST /api/login HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "POST /api/login HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /api/config HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
  };
  startServer();
  for (const char* req : cases) {
    Connection c;
    c.send(req);
    const auto r = c.read();
    EXPECT_EQ(r.status, 400) << req;
    if (std::string(req).find("zz\r\n") == std::string::npos) {
      // Head errors are answered by the connection layer itself.
      EXPECT_EQ(r.body, "400 Bad Request") << req;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("Connection"), "close");
    }
    EXPECT_TRUE(c.closedByPeer()) << req;
  }
  EXPECT_EQ(get("/").status, 404) << "server still serves";
}

// A body framed by anything but one chunked coding, last, could be read as
// the next request here and as body by a proxy in front; the request after
// it must never be answered.
TEST_F(Protocol, TransferCodingsThatCannotFrameTheBodyAreRefused) {
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::pair<std::string, int> cases[] = {
      {"Transfer-Encoding: gzip\r\n\r\n", 400},
      {"Transfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding:\r\n\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
  };
  startServer();
  for (const auto& [rest, status] : cases) {
    Connection c;
    c.send("POST /api/login HTTP/1.1\r\nHost: localhost\r\n" + rest + next);
    const auto r = c.read();
    EXPECT_EQ(r.status, status) << rest;
    EXPECT_EQ(r.header("Connection"), "close") << rest;
    EXPECT_TRUE(c.closedByPeer()) << rest;
  }
  {
    // HTTP/1.0 has no transfer codings.
    Connection c;
    c.send("POST /api/login HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(c.read().status, 400);
    EXPECT_TRUE(c.closedByPeer());
  }
  // The coding's name is case-insensitive; the connection stays open for
  // the next request.
  Connection c;
  c.send("POST /api/login HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" +
         next);
  EXPECT_EQ(c.read().status, 200);
  EXPECT_EQ(c.read().status, 404);
}

TEST_F(Protocol, KeepAliveAndPipelining) {
  p.write("webui/static/a.txt", "first file");
  p.write("webui/static/b.txt", "second");
  startServer();
  Connection c;
  c.send("GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto r1 = c.read();
  EXPECT_EQ(r1.body, "first file");
  EXPECT_FALSE(r1.has("Connection"));
  EXPECT_TRUE(r1.has("Date"));
  c.send("GET /b.txt HTTP/1.1\r\nHost: localhost\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read().body, "second");
  EXPECT_EQ(c.read().body, "first file");
  // A stray CRLF after a request (old clients add one after POST bodies).
  c.send("\r\nGET /b.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto last = c.read();
  EXPECT_EQ(last.body, "second");
  EXPECT_EQ(last.header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(Protocol, Http10ClosesUnlessKeepAliveAsked) {
  p.write("webui/static/a.txt", "x");
  startServer();
  {
    Connection c;
    c.send("GET /a.txt HTTP/1.0\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  Connection c;
  c.send("GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = c.read();
  EXPECT_EQ(r.header("Connection"), "keep-alive");
  EXPECT_FALSE(c.closedByPeer(std::chrono::milliseconds(300)));
  c.send("GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.read().body, "x");
}

TEST_F(Protocol, AbsoluteFormTarget) {
  p.write("webui/static/a.txt", "abs");
  startServer();
  EXPECT_EQ(raw("GET http://localhost:3334/a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n").body, "abs");
}

TEST_F(Protocol, UnreadBodyIsSkippedOrConnectionClosed) {
  p.write("webui/static/a.txt", "static");
  startServer();
  Connection c;
  // The static tree does not read bodies; a small one is skipped so the
  // next request on the connection is parsed correctly.
  c.send("POST /a.txt HTTP/1.1\r\nContent-Length: 11\r\n\r\nGET /x HTTP");
  EXPECT_EQ(c.read().body, "static");
  c.send("GET /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(c.read().body, "static");
  c.send("GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read().body, "static");

  // A large one is not read through: the connection ends instead.
  Connection big;
  big.send("POST /a.txt HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n" + std::string(1000, 'x'));
  auto r = big.read();
  EXPECT_EQ(r.body, "static");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(big.closedByPeer());
}

TEST_F(Protocol, ExpectContinue) {
  p.write("webui/static/a.txt", "static");
  startServer();
  // The login endpoint reads its body: 100 Continue first, then the answer.
  Connection c;
  const std::string body = R"({"password":"x"})";
  c.send(
      "POST /api/login HTTP/1.1\r\nContent-Type: application/json\r\nExpect: "
      "100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  auto interim = c.read();
  EXPECT_EQ(interim.status, 100);
  EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(body);
  auto final = c.read();
  EXPECT_GE(final.status, 200);
  EXPECT_TRUE(final.has("Date"));

  // A handler that never reads: no 100, the reply, and the connection ends
  // since the client may or may not send the body.
  Connection d;
  d.send("PUT /a.txt HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto r = d.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(d.closedByPeer());
}

TEST_F(Protocol, ChunkedRequestBodyReachesHandler) {
  startServer();
  const std::string doc = R"({"k":"chunked body"})";
  Connection c;
  std::string req =
      "POST /api/config HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  req += "5;ext=1\r\n" + doc.substr(0, 5) + "\r\n";
  req += "1\r\n" + doc.substr(5, 1) + "\r\n";
  const std::string rest = doc.substr(6);
  char hex[16];
  snprintf(hex, sizeof hex, "%zx", rest.size());
  req += std::string(hex) + "\r\n" + rest + "\r\n0\r\nX-Trailer: t\r\n\r\n";
  c.send(req);
  auto r = c.read();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(p.read("vantrel_tui_config.json"), "[\n  {\n    \"k\": \"chunked body\"\n  }\n]");
  // The trailer was consumed with the body: the connection goes on.
  c.send("GET /api/config HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read().status, 200);
}

TEST_F(Protocol, BodyEndingEarlyDoesNotHurtTheServer) {
  startServer();
  {
    Connection c;
    c.send("POST /api/config HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"a\":");
    c.close();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(p.exists("vantrel_tui_config.json")) << "a cut body must not be stored";
  EXPECT_EQ(get("/api/config").status, 200);
}

TEST_F(Protocol, HeadOfStaticFileMatchesGet) {
  std::string content(5000, 'x');
  p.write("webui/static/page.html", "<!doctype html>" + content);
  startServer();
  auto g = get("/page.html");
  auto h = head("/page.html");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), std::to_string(15 + content.size()));
  EXPECT_EQ(h.header("Content-Length"), g.header("Content-Length"));
  EXPECT_EQ(h.header("Content-Type"), g.header("Content-Type"));
  EXPECT_EQ(h.header("Last-Modified"), g.header("Last-Modified"));
  // Nothing follows the head: a second request on the connection reads clean.
  Connection c;
  c.send("HEAD /page.html HTTP/1.1\r\n\r\nGET /page.html HTTP/1.1\r\n\r\n");
  auto first = c.read(true);
  auto second = c.read();
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body.size(), 15 + content.size());
}

TEST_F(Protocol, LargeFileAndVanishingClients) {
  std::string content(8 * 1024 * 1024, 'b');
  content[12345] = 'Q';
  p.write("data/s1/big.csv", content);
  Server& s = startServer();
  auto r = get("/data/s1/big.csv");
  EXPECT_EQ(r.body.size(), content.size());
  EXPECT_TRUE(r.body == content);
  const int fdsBefore = s.openFdCount();
  // Clients that leave mid-reply must not take the server with them
  // (SIGPIPE) nor leave descriptors behind.
  for (int i = 0; i < 20; ++i) {
    Connection c;
    c.send("GET /data/s1/big.csv HTTP/1.1\r\n\r\n");
    c.readHead();
  }
  EXPECT_TRUE(waitFor([&] { return s.openFdCount() <= fdsBefore; }))
      << s.openFdCount() << " vs " << fdsBefore;
  EXPECT_EQ(get("/data/s1/").status, 200);
  EXPECT_FALSE(s.waitExit(std::chrono::milliseconds(10)).has_value());
}

// Each flush of a reply is one chunk on the wire, sent at once; the
// connection carries on after the last chunk.
TEST_F(Protocol, FlushedReplyArrivesChunkByChunk) {
  p.write("vantrel", "#!/bin/sh\necho one\nsleep 1\necho two\n", 0755);
  p.write("webui/static/a.txt", "a");
  startServer();
  Connection c;
  const std::string body = R"({"cmd":["./vantrel"]})";
  c.send("POST /api/run HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto head = c.readHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head.has("Content-Length"));
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  const auto echo = c.readChunk(std::chrono::seconds(5));
  ASSERT_TRUE(echo.has_value());
  EXPECT_TRUE(echo->starts_with("data: > ")) << *echo;
  // "two" comes a second later: "one" must not wait for it.
  EXPECT_EQ(c.readChunk(std::chrono::milliseconds(800)), "data: one\n\n");
  std::string rest;
  while (auto chunk = c.readChunk(std::chrono::seconds(5))) rest += *chunk;
  EXPECT_EQ(rest, "data: two\n\ndata: Process finished successfully\n\n");
  c.send("GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read().body, "a");
}

// Connections that wait between requests are parked (memory handed back);
// pauses inside a request are no time-out either.
TEST_F(Protocol, PausesBetweenAndInsideRequests) {
  p.write("webui/static/a.txt", "a");
  startServer();
  Connection c;
  c.send("GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read().body, "a");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  c.send("GET /a.txt HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  c.send("Host: localhost\r\n\r\n");
  EXPECT_EQ(c.read().body, "a");

  const std::string doc = R"([{"slow":true}])";
  c.send("POST /api/config HTTP/1.1\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" +
         doc.substr(0, 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  c.send(doc.substr(4));
  EXPECT_EQ(c.read().status, 200);
  EXPECT_EQ(p.read("vantrel_tui_config.json"), "[\n  {\n    \"slow\": true\n  }\n]");
  c.send("GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read().body, "a");
}

// Connection threads have small stacks: the deepest documents the JSON
// reader accepts must still be parsed, written and freed on them.
TEST_F(Protocol, DeepJsonFitsConnectionStack) {
  Server& s = startServer();
  const std::pair<int, int> cases[] = {{500, 200}, {2000, 400}};
  for (const auto& [depth, status] : cases) {
    const std::string doc = "[{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}]";
    EXPECT_EQ(post("/api/config", doc).status, status) << depth;
  }
  // Written pretty, read back whole.
  EXPECT_EQ(get("/api/config").body.size(), p.read("vantrel_tui_config.json").size());
  EXPECT_FALSE(s.waitExit(std::chrono::milliseconds(10)).has_value()) << "server died";
  EXPECT_EQ(get("/api/config").status, 200);
}

TEST_F(Protocol, ManyIdleConnectionsStayServed) {
  p.write("webui/static/a.txt", "a");
  startServer();
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Connection>());
  EXPECT_EQ(get("/a.txt").body, "a");
  for (auto& c : idle) c->send("GET /a.txt HTTP/1.1\r\n\r\n");
  for (auto& c : idle) EXPECT_EQ(c->read().body, "a");
}

}  // namespace

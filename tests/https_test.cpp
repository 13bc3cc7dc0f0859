// HTTPS=on as clients meet it: the certificate made on first start and kept
// after, an operator's chain served whole, plain HTTP redirected and nothing
// else answered in clear, the Secure cookie, a pair that cannot serve
// ending the start, and stalled handshakes that lock nobody out. The
// client is Python's ssl module, which verifies like a browser does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "harness/harness.hpp"

using namespace harness;
using namespace std::chrono_literals;

namespace {

struct TlsReply {
  std::string fingerprint;
  std::string version;
  double seconds = 0;  // from connect to the end of the reply
  Response response;
  bool ok = false;
};

std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

// One request over TLS, trusting only cafile, to host by the given name.
TlsReply tlsRequest(const std::string& cafile, const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& host = "127.0.0.1",
                    const std::string& name = "localhost") {
  const std::string out = run("python3 " WEBUI_SOURCE_DIR "/tests/tls/client.py '" + cafile + "' '" + host + "' '" +
                              name + "' " + method + " '" + path + "' '" + body + "' 2>&1");
  TlsReply r;
  const auto first = out.find('\n');
  const auto second = first == std::string::npos ? first : out.find('\n', first + 1);
  const auto third = second == std::string::npos ? second : out.find('\n', second + 1);
  if (third == std::string::npos) {
    ADD_FAILURE() << "client failed: " << out;
    return r;
  }
  r.fingerprint = out.substr(0, first);
  r.version = out.substr(first + 1, second - first - 1);
  // Parse the raw reply with the harness's own reader.
  r.seconds = std::stod(out.substr(second + 1, third - second - 1));
  const std::string raw = out.substr(third + 1);
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    ADD_FAILURE() << "no reply: " << out;
    return r;
  }
  std::string line = raw.substr(0, raw.find("\r\n"));
  r.response.status = std::stoi(line.substr(9, 3));
  std::size_t at = line.size() + 2;
  while (at < headEnd) {
    const auto eol = raw.find("\r\n", at);
    const std::string h = raw.substr(at, eol - at);
    const auto colon = h.find(':');
    r.response.headers.emplace_back(h.substr(0, colon), h.substr(h.find_first_not_of(' ', colon + 1)));
    at = eol + 2;
  }
  r.response.body = raw.substr(headEnd + 4);
  r.ok = true;
  return r;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The fingerprint on the console line that names the certificate.
std::string printedFingerprint(const std::string& out) {
  const auto at = out.find("SHA-256 ");
  return at == std::string::npos ? "" : out.substr(at + 8, 95);
}

class Https : public ServerTest {
 protected:
  void SetUp() override { p.write(".env", "HTTPS=on\nAUTH_PASSWORD=pw\n"); }
};

TEST_F(Https, FirstStartMakesTheCertificateAndARestartKeepsIt) {
  std::string fingerprint;
  {
    Server s(p);
    EXPECT_EQ(modeOf(p.path("tls")), 0700u);
    EXPECT_EQ(modeOf(p.path("tls/key.pem")), 0600u);
    const std::string out = s.out();
    // The two usual lines stay first.
    EXPECT_EQ(out.rfind("Server is running on http://localhost:3334\nAuthentication is ENABLED\n", 0), 0u) << out;
    EXPECT_NE(out.find("New self-signed certificate tls/cert.pem"), std::string::npos) << out;
    EXPECT_NE(out.find("Certificate names: localhost, "), std::string::npos) << out;
    EXPECT_NE(out.find("Certificate expires: 20"), std::string::npos) << out;
    fingerprint = printedFingerprint(out);
    // The browser's view: verified against the made certificate, by name
    // and by each loopback address.
    for (const auto& [host, name] : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.1", "localhost"}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}}) {
      const TlsReply r = tlsRequest(p.path("tls/cert.pem"), "GET", "/login", "", host, name);
      ASSERT_TRUE(r.ok) << host;
      EXPECT_EQ(r.response.status, 200) << host;
      EXPECT_EQ(r.fingerprint, fingerprint);
      EXPECT_EQ(r.version, "TLSv1.3");
      EXPECT_FALSE(r.response.has("Strict-Transport-Security"));
    }
  }
  Server again(p);
  EXPECT_EQ(again.out().find("New self-signed"), std::string::npos) << again.out();
  EXPECT_EQ(printedFingerprint(again.out()), fingerprint);
  EXPECT_EQ(tlsRequest(p.path("tls/cert.pem"), "GET", "/login").fingerprint, fingerprint);
}

TEST_F(Https, OperatorsChainIsServedWhole) {
  ASSERT_EQ(std::system(("sh " WEBUI_SOURCE_DIR "/tests/tls/operator-chain.sh " + p.dir()).c_str()), 0);
  const std::string cert = p.read("tls/cert.pem");
  Server s(p);
  EXPECT_EQ(s.out().find("New self-signed"), std::string::npos);
  EXPECT_NE(s.out().find("Certificate names: panel.lab.example\n"), std::string::npos) << s.out();
  // Only the root is trusted: the handshake succeeds only with the
  // intermediate sent along.
  const TlsReply r = tlsRequest(p.path("root.pem"), "GET", "/login", "", "127.0.0.1", "panel.lab.example");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(p.read("tls/cert.pem"), cert);
}

TEST_F(Https, PlainHttpIsRedirectedAndNothingElseAnsweredInClear) {
  Server s(p);
  struct Case {
    std::string request;
    int status;
    std::string location;
  } cases[] = {
      {"GET /data/a%20b/x.csv?download=1&x=y HTTP/1.1\r\nHost: localhost:3334\r\n\r\n", 308,
       "https://localhost:3334/data/a%20b/x.csv?download=1&x=y"},
      {"GET / HTTP/1.1\r\nHost: 192.168.1.5:3334\r\n\r\n", 308, "https://192.168.1.5:3334/"},
      {"HEAD /api/version HTTP/1.0\r\n\r\n", 308, "https://127.0.0.1:3334/api/version"},
      {"POST /api/login HTTP/1.1\r\nHost: localhost:3334\r\nContent-Length: 16\r\n\r\n{\"password\":\"pw\"}",
       308, "https://localhost:3334/api/login"},
      {"GET / HTTP/1.1\r\nHost: evil.example/x\r\n\r\n", 400, ""},
      {"GARBAGE\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    Connection conn;
    conn.send(c.request);
    const Response r = conn.read(c.request.rfind("HEAD", 0) == 0);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.header("Location"), c.location) << c.request;
    EXPECT_FALSE(r.has("Set-Cookie")) << c.request;
    // One answer, then the connection ends.
    EXPECT_TRUE(conn.closedByPeer()) << c.request;
  }
}

TEST_F(Https, SessionCookieIsSecure) {
  Server s(p);
  const TlsReply login = tlsRequest(p.path("tls/cert.pem"), "POST", "/api/login", "{\"password\":\"pw\"}");
  ASSERT_TRUE(login.ok);
  EXPECT_EQ(login.response.status, 200);
  const std::string cookie = login.response.header("Set-Cookie");
  EXPECT_EQ(cookie.substr(cookie.find(';')), "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax; Secure");
}

TEST_F(Https, APairThatCannotServeEndsTheStart) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string says;
  } cases[] = {
      {"mismatched",
       [&] {
         ASSERT_EQ(std::system(("sh " WEBUI_SOURCE_DIR "/tests/tls/operator-chain.sh " + p.dir()).c_str()), 0);
         p.write("tls/key.pem", p.read("root.key"), 0600);
       },
       "does not match"},
      {"unreadable key",
       [&] {
         ::unlink(p.path("tls/key.pem").c_str());
         p.mkdir("tls/key.pem");
       },
       "tls/key.pem"},
      {"not a certificate", [&] { p.write("tls/cert.pem", "hello\n"); }, "tls/cert.pem"},
  };
  for (const auto& c : cases) {
    c.spoil();
    Server s(p, false);
    EXPECT_EQ(s.waitExit(10s), std::optional<int>(1)) << c.name;
    EXPECT_NE(s.err().find(c.says), std::string::npos) << c.name << ": " << s.err();
    EXPECT_NE(s.out().find("Authentication is ENABLED\n"), std::string::npos) << c.name;
  }
}

// Many handshakes that never finish, from many addresses, hold no thread
// and lock nobody out; the head deadline ends them.
TEST(HttpsStalled, HandshakesLockNobodyOut) {
  Project p{WEBUI_SHORT_SERVER_BIN};
  p.write(".env", "HTTPS=on\n");
  Server s(p);
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < 48; ++i) {
    stalled.push_back(std::make_unique<Connection>("127.0.0.1", "127.0.1." + std::to_string(1 + i / 12)));
    // Half a record header, or nothing at all.
    if (i % 2 == 0) stalled.back()->send("\x16\x03\x01");
  }
  const TlsReply r = tlsRequest(p.path("tls/cert.pem"), "GET", "/api/version");
  EXPECT_TRUE(r.ok);
  // Well inside the deadline that would otherwise have made room.
  EXPECT_LT(r.seconds, 1.0);
  int ended = 0;
  for (auto& c : stalled) ended += c->closedByPeer(4s) ? 1 : 0;
  EXPECT_EQ(ended, 48);
}

}  // namespace

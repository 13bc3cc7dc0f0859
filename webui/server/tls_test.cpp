// The TLS layer on its own: certificates made and described, the pair
// checks, and a session's bytes over a socket pair with a real client.
#include "server/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "server/tls_certificate.hpp"
#include "server/tls_redirect.hpp"

namespace {

// mkdtemp writes the final name into its argument, hence a local array and not a literal; the
// returned pointer leads into that array and is copied into the string before it goes away.
std::string tempDir() {
  char tmpl[] = "/tmp/tls_test.XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? d : "";
}

// A file that cannot be opened reads as empty text.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next line runs.
void spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The zeroed struct makes a missing file report mode 0, which matches none of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(TlsCertificate, MadeCertificateCarriesItsNamesAndExpiry) {
  const std::vector<std::string> names{"localhost", "bench-host", "bench-host.lab.example", "127.0.0.1", "::1",
                                       "192.168.7.20"};
  auto pair = makeSelfSignedCertificate(names, 825);
  ASSERT_TRUE(pair) << pair.error().message;
  auto info = describeCertificate(pair->cert);
  ASSERT_TRUE(info) << info.error().message;
  // Equal order included: names are written and read back in sequence, and addresses survive the
  // trip through bytes and return as the same text.
  EXPECT_EQ(info->names, names);
  // 32 bytes as upper-case hex pairs joined by colons.
  EXPECT_EQ(info->fingerprint.size(), 32 * 3 - 1);
  EXPECT_EQ(info->fingerprint.find_first_not_of("0123456789ABCDEF:"), std::string::npos);
  const std::time_t then = std::time(nullptr) + 825 * 86400;
  std::tm tm{};
  gmtime_r(&then, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  // In "2029-03-22 10:04:05 UTC" the date is the first 10 characters and the zone starts at 19.
  // Only the day is compared, since the seconds depend on when the certificate was made.
  EXPECT_EQ(info->expires.substr(0, 10), day);
  EXPECT_EQ(info->expires.substr(19), " UTC");
  // Each certificate is its own, and describing it is stable.
  auto again = describeCertificate(pair->cert);
  EXPECT_EQ(again->fingerprint, info->fingerprint);
  // The same names again, but a new key and random serial must give another fingerprint.
  auto other = makeSelfSignedCertificate(names, 825);
  EXPECT_NE(describeCertificate(other->cert)->fingerprint, info->fingerprint);
  EXPECT_FALSE(describeCertificate("not a certificate"));
}

TEST(TlsCertificate, LocalNamesCoverLoopbackAndTheHost) {
  const auto names = localCertificateNames();
  // localhost and the two loopback addresses are added whatever the host's name and interfaces
  // are.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "localhost");
  EXPECT_NE(std::find(names.begin(), names.end(), "127.0.0.1"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "::1"), names.end());
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  const std::string shortName = std::string(host).substr(0, std::string(host).find('.'));
  EXPECT_NE(std::find(names.begin(), names.end(), shortName), names.end());
}

TEST(TlsCertificate, FirstStartMakesThePairAndLaterStartsKeepIt) {
  const std::string root = tempDir();
  // A directory that does not exist yet, so prepareCertificate has to create it and its mode can
  // be checked.
  const std::string dir = root + "/tls";
  auto first = prepareCertificate(dir);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->made);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/key.pem"), 0600u);
  auto second = prepareCertificate(dir);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->made);
  // The same fingerprint shows that the second call read the existing certificate and did not
  // replace it.
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  // Loading both files shows that they form a matching pair, which the description of the
  // certificate alone cannot.
  auto ctx = makeTlsContext(dir + "/cert.pem", dir + "/key.pem");
  ASSERT_TRUE(ctx);
  SSL_CTX_free(*ctx);

  // A lone key is kept aside, never overwritten.
  const std::string key = slurp(dir + "/key.pem");
  ::unlink((dir + "/cert.pem").c_str());
  // With the certificate gone the remaining key is moved to "key.pem.old" and both files are made
  // anew, so the fingerprint changes.
  auto remade = prepareCertificate(dir);
  ASSERT_TRUE(remade);
  EXPECT_TRUE(remade->made);
  EXPECT_NE(remade->fingerprint, first->fingerprint);
  EXPECT_EQ(slurp(dir + "/key.pem.old"), key);
  std::system(("rm -rf " + root).c_str());
}

TEST(TlsContext, RefusesAPairThatCannotServe) {
  const std::string dir = tempDir();
  // Both pairs carry the same name, so only the keys tell them apart when a.pem is loaded with
  // b.key.
  auto a = makeSelfSignedCertificate({"localhost"}, 30);
  auto b = makeSelfSignedCertificate({"localhost"}, 30);
  spit(dir + "/a.pem", a->cert);
  spit(dir + "/a.key", a->key);
  spit(dir + "/b.key", b->key);
  // The PEM markers are right but the body is no certificate, so this fails in parsing and not in
  // opening the file.
  spit(dir + "/junk.pem", "-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n");
  struct Case {
    // says is a part of the expected message: the offending file's name, or the mismatch.
    std::string cert, key, says;
  } cases[] = {
      {"a.pem", "b.key", "does not match"},
      {"missing.pem", "a.key", "missing.pem"},
      {"junk.pem", "a.key", "junk.pem"},
      {"a.pem", "missing.key", "missing.key"},
  };
  for (const auto& c : cases) {
    auto ctx = makeTlsContext(dir + "/" + c.cert, dir + "/" + c.key);
    ASSERT_FALSE(ctx) << c.cert << " " << c.key;
    EXPECT_NE(ctx.error().message.find(c.says), std::string::npos) << ctx.error().message;
  }
  // The matching pair loads, so the refusals above come from the bad files and not from the setup.
  auto good = makeTlsContext(dir + "/a.pem", dir + "/a.key");
  ASSERT_TRUE(good);
  SSL_CTX_free(*good);
  std::system(("rm -rf " + dir).c_str());
}

// The first four cases give a URL: escapes stay as sent, a bare '?' is kept and an empty path
// becomes "/". The last four must give an empty string, as the host is missing or holds a
// character that is not allowed.
TEST(TlsRedirect, TargetKeepsHostPathAndQuery) {
  struct Case {
    std::string host, path, query;
    bool hasQuery;
    std::string want;
  } cases[] = {
      {"localhost:3334", "/a/b", "x=1&y=2", true, "https://localhost:3334/a/b?x=1&y=2"},
      {"192.168.1.5:3334", "/", "", false, "https://192.168.1.5:3334/"},
      {"[::1]:3334", "/data/%20x", "", true, "https://[::1]:3334/data/%20x?"},
      {"lab-pc", "", "", false, "https://lab-pc/"},
      {"", "/", "", false, ""},
      {"evil.example/x", "/", "", false, ""},
      {"a@b", "/", "", false, ""},
      {"host\r\nX: y", "/", "", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tlsRedirectTarget(c.host, c.path, c.query, c.hasQuery), c.want) << c.host;
  }
}

// A real client on one end of a socket pair, the transport on the other.
class TlsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir();
    auto pair = makeSelfSignedCertificate({"localhost"}, 30);
    spit(dir + "/cert.pem", pair->cert);
    spit(dir + "/key.pem", pair->key);
    // enableTls acts on the whole process, so the context is made once and shared by the tests of
    // this fixture. It is never freed, and it keeps working after its files are deleted because
    // they were loaded when it was made.
    static SSL_CTX* ctx = nullptr;
    if (ctx == nullptr) {
      ctx = *makeTlsContext(dir + "/cert.pem", dir + "/key.pem");
      enableTls(ctx, 4096);
    }
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  }
  void TearDown() override {
    // The session is tied to the descriptor number, so it is released before close lets that
    // number be reused. A test that has already released it can run this again without harm.
    transportRelease(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    std::system(("rm -rf " + dir).c_str());
  }
  // Steps the handshake as the loop does, waiting for readiness between
  // steps.
  HandshakeStep handshake() {
    // Bounded so that a handshake that never settles ends as a failure and not as an endless loop.
    for (int i = 0; i < 100; ++i) {
      const HandshakeStep s = stepHandshake(fds[0], 5000);
      if (s != HandshakeStep::WantRead && s != HandshakeStep::WantWrite) return s;
      // Waits only for the direction the last step asked for; a socket is nearly always writable,
      // so polling for both would return at once while a read is needed.
      pollfd p{fds[0], static_cast<short>(s == HandshakeStep::WantRead ? POLLIN : POLLOUT), 0};
      ::poll(&p, 1, 5000);
    }
    return HandshakeStep::Failed;
  }
  std::string dir;
  // fds[0] is the server's end, driven through the transport; fds[1] belongs to the client.
  int fds[2] = {-1, -1};
};

TEST_F(TlsSession, CarriesBytesBothWaysAfterANonBlockingHandshake) {
  // Longer than several records, so reads must take what the session
  // already decrypted.
  std::string request(40000, 'q');
  std::string reply;
  // The client needs its own thread because SSL_connect blocks until the other end has stepped its
  // side of the handshake.
  std::thread client([&] {
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(cctx);
    SSL_set_fd(ssl, fds[1]);
    ASSERT_EQ(SSL_connect(ssl), 1);
    EXPECT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    char buf[4096];
    // Ends when the server says goodbye or the stream closes, so reply then holds all that was
    // sent.
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(cctx);
  });
  ASSERT_EQ(handshake(), HandshakeStep::Done);
  EXPECT_TRUE(isTlsConnection(fds[0]));
  std::string got;
  char buf[2048];
  // A TLS record carries up to 16384 bytes, so 40000 bytes take at least three, and the 2048-byte
  // buffer drains each over several reads.
  while (got.size() < request.size()) {
    const ssize_t n = transportRecv(fds[0], buf, sizeof buf, true);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, request);
  EXPECT_FALSE(transportPending(fds[0]));
  // The client has sent all it will, so a read without waiting must report EAGAIN at once.
  EXPECT_EQ(transportRecv(fds[0], buf, sizeof buf, false), -1);
  EXPECT_EQ(errno, EAGAIN);
  std::string big(100000, 'b');
  // Three pieces in one call, 6 + 100000 + 2 bytes, must arrive joined and in order. The casts are
  // there because iov_base is not const.
  iovec iov[3] = {{const_cast<char*>("head\r\n"), 6}, {big.data(), big.size()}, {const_cast<char*>("\r\n"), 2}};
  EXPECT_TRUE(transportSendv(fds[0], iov, 3, 0));
  // Releasing the session and shutting down the sending side end the client's read loop; without
  // that, join would wait forever.
  transportRelease(fds[0]);
  EXPECT_FALSE(isTlsConnection(fds[0]));
  ::shutdown(fds[0], SHUT_WR);
  // The client thread writes reply, so it may be read here only after the join.
  client.join();
  EXPECT_EQ(reply, "head\r\n" + big + "\r\n");
}

TEST_F(TlsSession, PlainBytesAreToldApartAndGarbageFails) {
  ASSERT_EQ(::send(fds[1], "GET / HTTP/1.1\r\n", 16, 0), 16);
  EXPECT_EQ(handshake(), HandshakeStep::Plain);
  EXPECT_FALSE(isTlsConnection(fds[0]));
  // A fresh socket pair, because the first one still holds the unanswered plain request.
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  // A handshake record type with nonsense after it.
  ASSERT_EQ(::send(other[1], "\x16\x03\x01\x00\x05hello", 10, 0), 10);
  // The record announces 5 bytes and "hello" supplies them, so the step has a complete record to
  // reject and need not ask for more.
  EXPECT_EQ(stepHandshake(other[0], 1000), HandshakeStep::Failed);
  // A failed handshake must leave no session behind, which also lets the same descriptor start
  // afresh below.
  EXPECT_FALSE(isTlsConnection(other[0]));
  ::close(other[1]);
  // A client that leaves before saying anything.
  EXPECT_EQ(stepHandshake(other[0], 1000), HandshakeStep::Failed);
  ::close(other[0]);
}

}  // namespace

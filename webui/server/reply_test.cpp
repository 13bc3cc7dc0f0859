/*
 * Pins down the bytes Reply produces: status line, headers, body framing and whether the
 * connection may be reused. Many tests run a handler through an in-memory capture and inspect the
 * parsed result; those that care about the moment of sending hold a Reply themselves and call
 * flush and finish by hand. Socket pairs cover a vanished peer and HTTP/1.0, which the string
 * capture cannot show. The last test watches the onHeld hook instead of the output.
 */
#include "server/reply.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include "testing/reply_capture.hpp"

namespace {

using testcap::parseReply;

// Runs handler on an in-memory reply and returns the parsed output; head makes it the answer to a
// HEAD request.
testcap::Captured run(const std::function<void(Reply&)>& handler, bool head = false) {
  return testcap::capture(handler, head);
}

// Both writes stay in the buffer until the reply is completed, so the whole body is known when the
// head is built: 6 + 5 = 11 bytes, and no chunking.
TEST(Reply, ImplicitOkWithLengthDateAndSniffedType) {
  auto p = run([](Reply& r) {
    r.write("hello ");
    r.write("world");
  });
  EXPECT_EQ(p.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(p.get("Content-Length"), "11");
  EXPECT_EQ(p.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(p.count("Transfer-Encoding"), 0);
  EXPECT_TRUE(std::regex_match(
      p.get("Date"), std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|"
                                "Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
      << p.get("Date");
  EXPECT_EQ(p.body, "hello world");
}

TEST(Reply, SniffsOnlyWhenTypeUnsetAndBodyPresent) {
  auto html = run([](Reply& r) { r.write("<!DOCTYPE html><p>x"); });
  EXPECT_EQ(html.get("Content-Type"), "text/html; charset=utf-8");

  // The body looks like HTML, but a type set by the handler is never replaced by sniffing.
  auto own = run([](Reply& r) {
    r.headers().set("Content-Type", "application/json");
    r.write("<html>");
  });
  EXPECT_EQ(own.get("Content-Type"), "application/json");

  // Sniffing needs buffered bytes, so an empty body gets a length of 0 and no type.
  auto empty = run([](Reply& r) { r.writeHeader(200); });
  EXPECT_EQ(empty.count("Content-Type"), 0);
  EXPECT_EQ(empty.get("Content-Length"), "0");
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.count("Date"), 1);

  // With neither a status nor a write, completing the reply records the 200.
  auto nothing = run([](Reply&) {});
  EXPECT_EQ(nothing.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(nothing.get("Content-Length"), "0");
  EXPECT_EQ(nothing.count("Content-Type"), 0);
}

TEST(Reply, StatusIsRecordedOnce) {
  // The second writeHeader returns early because a status is already recorded.
  auto p = run([](Reply& r) {
    r.writeHeader(404);
    r.writeHeader(500);
    r.headers().set("X-Late", "still counted");  // headers may change until sent
    r.write("gone");
  });
  EXPECT_EQ(p.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(p.get("X-Late"), "still counted");

  std::string out;
  Reply r(&out);
  // The write itself records 200, which makes the later 500 too late even though nothing has been
  // sent yet.
  r.write("x");
  r.writeHeader(500);
  EXPECT_EQ(r.status(), 200);
}

TEST(Reply, FlushedReplyIsChunkedWithExactFraming) {
  std::string out;
  Reply r(&out);
  r.headers().set("Content-Type", "text/event-stream");
  r.write("data: a\n\n");
  ASSERT_TRUE(r.flush());
  const std::size_t afterFirst = out.size();
  // The blank line ends the head, and the first chunk follows at once: "data: a" and two line
  // feeds are 9 bytes.
  EXPECT_NE(out.find("\r\n\r\n9\r\ndata: a\n\n\r\n"), std::string::npos) << out;
  r.flush();  // nothing buffered: no empty chunk, which would end the body
  EXPECT_EQ(out.size(), afterFirst);
  r.write("data: bc\n\n");
  r.flush();
  // Left unflushed on purpose: finish must send it as a last chunk together with the terminator.
  r.write("tail");
  r.finish();
  r.finish();  // idempotent
  auto p = parseReply(out);
  EXPECT_EQ(p.get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(p.count("Content-Length"), 0);
  // Chunk sizes are hexadecimal, so the 10 bytes of the second event are announced as "a". The
  // single "0" chunk also shows that the second finish sent nothing.
  EXPECT_EQ(p.rawBody, "9\r\ndata: a\n\n\r\na\r\ndata: bc\n\n\r\n4\r\ntail\r\n0\r\n\r\n");
}

TEST(Reply, LargeUnflushedBodyGoesChunked) {
  // More than the 128 KiB at which write sends by itself. The data is appended whole before that
  // test, so it leaves as one chunk of 4b000 hex bytes and can be found unbroken in the raw body.
  std::string big(300 * 1024, 'z');
  auto p = run([&](Reply& r) { r.write(big); });
  EXPECT_EQ(p.get("Transfer-Encoding"), "chunked");
  EXPECT_NE(p.rawBody.find(big), std::string::npos);
  EXPECT_TRUE(p.rawBody.ends_with("\r\n0\r\n\r\n"));
}

TEST(Reply, ExplicitLengthIsHonouredAndNeverChunked) {
  auto p = run([](Reply& r) {
    r.headers().set("Content-Length", "6");
    r.write("abc");
    // Sending the head puts the length of 6 in force. With 3 bytes gone there is room for 3 more,
    // so the next write is cut to "def".
    r.flush();
    r.write("defEXTRA");
  });
  EXPECT_EQ(p.get("Content-Length"), "6");
  EXPECT_EQ(p.count("Transfer-Encoding"), 0);
  EXPECT_EQ(p.body, "abcdef");

  std::string out;
  Reply shortReply(&out);
  shortReply.headers().set("Content-Length", "10");
  shortReply.write("abc");
  // Only 3 of the 10 promised bytes exist. This is noticed before the head is built, so the head
  // can already announce the close.
  shortReply.finish();
  EXPECT_TRUE(shortReply.closeAfter()) << "a short body must not leave the connection open";
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
}

TEST(Reply, NoBodyStatusesCarryNoBodyOrLength) {
  for (int status : {204, 304}) {
    auto p = run([&](Reply& r) {
      // Both the length and the body are offered against the rules of these statuses; write drops
      // the bytes, and the length is removed when the head is built.
      r.headers().set("Content-Length", "5");
      r.writeHeader(status);
      r.write("hello");
    });
    EXPECT_EQ(p.count("Content-Length"), 0) << status;
    EXPECT_EQ(p.count("Content-Type"), 0) << status;
    EXPECT_EQ(p.count("Transfer-Encoding"), 0) << status;
    EXPECT_EQ(p.body, "") << status;
  }
}

TEST(Reply, HeadCarriesGetHeadersWithoutBody) {
  // On HEAD the body is still buffered, counted and sniffed, then left out when sending; that is
  // how the headers come to match those of GET.
  auto handler = [](Reply& r) { r.write("<html>hello</html>"); };
  auto get = run(handler);
  auto head = run(handler, true);
  EXPECT_EQ(head.statusLine, get.statusLine);
  EXPECT_EQ(head.get("Content-Length"), get.get("Content-Length"));
  EXPECT_EQ(head.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  // A length declared without a body is normal for HEAD, so it is kept as given.
  auto declared = run(
      [](Reply& r) {
        r.headers().set("Content-Length", "4096");
        r.writeHeader(200);
      },
      true);
  EXPECT_EQ(declared.get("Content-Length"), "4096");
  EXPECT_EQ(declared.body, "");

  std::string out;
  // A flush before the end selects chunked framing as for GET, but neither chunk sizes nor the
  // final "0" may follow the head.
  Reply streamed(&out, true);
  streamed.write("data: x\n\n");
  streamed.flush();
  streamed.finish();
  auto p = parseReply(out);
  EXPECT_EQ(p.get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(p.rawBody, "") << "no chunk framing either";
}

TEST(Reply, HeaderValuesCannotSplitTheHead) {
  auto p = run([](Reply& r) {
    r.headers().set("Location", "/x\r\nSet-Cookie: evil=1");
    r.writeHeader(302);
  });
  EXPECT_EQ(p.count("Set-Cookie"), 0);
  // CR and LF each become a space, hence two spaces, and the rest stays part of the Location
  // value.
  EXPECT_EQ(p.get("Location"), "/x  Set-Cookie: evil=1");
}

TEST(Reply, HandlerCannotTakeOverFraming) {
  auto p = run([](Reply& r) {
    // The header is deleted before the framing is chosen; this body was never flushed, so it gets
    // a length.
    r.headers().set("Transfer-Encoding", "chunked");
    r.write("abc");
  });
  EXPECT_EQ(p.count("Transfer-Encoding"), 0);
  EXPECT_EQ(p.get("Content-Length"), "3");
  EXPECT_EQ(p.body, "abc");

  std::string out;
  Reply r(&out);
  // The token is matched without regard to case. The handler's header is then left out and Reply
  // writes its own, which is why lower-case "close" is expected.
  r.headers().set("Connection", "Close");
  r.finish();
  EXPECT_TRUE(r.closeAfter());
  EXPECT_EQ(parseReply(out).get("Connection"), "close");

  // Event streams announce keep-alive themselves; that stays while the
  // connection does, and gives way when it closes.
  auto kept = run([](Reply& k) { k.headers().set("Connection", "keep-alive"); });
  EXPECT_EQ(kept.get("Connection"), "keep-alive");
  out.clear();
  Reply closing(&out);
  closing.setCloseAfter();
  closing.headers().set("Connection", "keep-alive");
  closing.finish();
  // A count of one shows that the handler's keep-alive was dropped, not joined by a second header.
  EXPECT_EQ(parseReply(out).count("Connection"), 1);
  EXPECT_EQ(parseReply(out).get("Connection"), "close");
}

// A file with the given content that exists as long as the object does. The descriptor's position
// is left at the end after writing, which does not matter because sendFile reads from an explicit
// offset.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/reply-test-XXXXXX";
    fd_ = mkstemp(tmpl);
    // Copied after mkstemp, which writes the real name over the X's.
    path_ = tmpl;
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

TEST(Reply, SendFileWithDeclaredLength) {
  std::string content(50000, 'q');
  // A marker at offset 10, so that a body read from the wrong place cannot compare equal.
  content.replace(10, 5, "START");
  TempFile f(content);
  auto p = run([&](Reply& r) {
    r.headers().set("Content-Length", "100");
    r.headers().set("Content-Type", "text/csv");
    // An in-memory reply has no socket for sendfile, so the bytes are read into the reply buffer
    // instead.
    r.sendFile(f.fd(), 10, 100);
  });
  EXPECT_EQ(p.get("Content-Length"), "100");
  EXPECT_EQ(p.body, content.substr(10, 100));

  auto head = run(
      [&](Reply& r) {
        r.headers().set("Content-Length", "50000");
        r.sendFile(f.fd(), 0, 50000);
      },
      true);
  EXPECT_EQ(head.get("Content-Length"), "50000");
  EXPECT_EQ(head.body, "");
}

// Over a real socket: the bytes arrive as captured, and a peer that went
// away marks the reply failed without killing the process (SIGPIPE).
TEST(Reply, SocketWritesAndFailure) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  {
    // Arguments: not a HEAD request, HTTP/1.1, keep-alive wanted.
    Reply r(sv[0], false, 1, true);
    r.write("0123456789");
    r.finish();
    EXPECT_FALSE(r.closeAfter());
    char buf[1024];
    // One read is enough, as finish sends the head and this small body in a single call.
    const ssize_t n = ::read(sv[1], buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string got(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(got.ends_with("\r\n\r\n0123456789"));
  }
  ::close(sv[1]);
  Reply r(sv[0], false, 1, true);
  // Only fills the buffer; the missing peer is noticed when flush tries to send.
  r.write("x");
  EXPECT_FALSE(r.flush());
  EXPECT_TRUE(r.failed());
  EXPECT_TRUE(r.closeAfter());
  // Failure is permanent: later writes are refused, and finish returns without sending.
  EXPECT_FALSE(r.write("more"));
  EXPECT_FALSE(r.flush());
  r.finish();
  ::close(sv[0]);
}

TEST(Reply, Http10FlushEndsWithClose) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Minor version 0 is a peer that knows no chunks. Flushing without a length therefore gives up
  // keep-alive, although it was asked for, and the body runs until the close.
  Reply r(sv[0], false, 0, true);
  r.write("part");
  r.flush();
  r.write("rest");
  r.finish();
  EXPECT_TRUE(r.closeAfter());
  ::close(sv[0]);
  // The sending end is closed by now, so the loop below reaches end of file instead of blocking.
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(sv[1]);
  auto p = parseReply(got);
  EXPECT_EQ(p.count("Transfer-Encoding"), 0);
  EXPECT_EQ(p.get("Connection"), "close");
  EXPECT_EQ(p.body, "partrest");
}

}  // namespace

namespace {

// The pool is told of a held thread only by replies that hold it: a stream,
// not a complete reply, nor one that grew past the buffer on its own.
TEST(Reply, OnlyAStreamSaysItHoldsItsThread) {
  struct Case {
    const char* name;
    std::function<void(Reply&)> fill;
    bool held;
  };
  const Case cases[] = {
      {"complete", [](Reply& r) { r.write("done"); }, false},
      {"large, unflushed", [](Reply& r) { r.write(std::string(512 * 1024, 'x')); }, false},
      {"error reply", [](Reply& r) { r.writeHeader(500); }, false},
      {"stream", [](Reply& r) {
         r.write("data: a\n\n");
         // Calls the hook, as the head has not gone out yet; the second flush finds it sent and
         // does not call again.
         r.flush();
         r.write("data: b\n\n");
         r.flush();
       }, true},
  };
  for (const Case& c : cases) {
    std::string out;
    Reply reply(&out);
    int calls = 0;
    // Installed before the handler runs, since the first flush already reports.
    reply.onHeld([&] { ++calls; });
    c.fill(reply);
    reply.finish();
    // Tests for at least one call, not an exact number, because onHeld allows several.
    EXPECT_EQ(calls > 0, c.held) << c.name;
  }
}

}  // namespace

// The synchronous request path over a socket pair: what a client sees of
// the head parser, the body reader, 100-continue and the drain.
#include "server/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "server/body.hpp"
#include "server/replies.hpp"

namespace {

// "/echo" answers its body, "/ignore" never reads it, "/peer" answers the
// peer address; the same under "/stream/" stream their bodies instead of
// having them read ahead, and "/refuse" is refused from its head alone.
Router table() {
  Router r;
  const Handler echo = [](Reply& reply, const Request& req) {
    // Caps the echoed body at 1 MiB (1 << 20 bytes). A failed read still goes out as a 200 whose
    // text starts with "error: ", so the cases can check the reader's message in the reply.
    auto body = readBodyUpTo(req, 1 << 20);
    replyText(reply, body ? std::string(body->bytes) : "error: " + body.error().message);
  };
  const Handler ignore = [](Reply& reply, const Request&) { replyText(reply, "ignored"); };
  r.add("/echo", echo);
  r.add("/ignore", ignore);
  r.add("/stream/echo", echo);
  r.add("/stream/ignore", ignore);
  r.add("/refuse", [](Reply& reply, const Request&) { replyError(reply, 401, "Unauthorized"); });
  r.add("/peer", [](Reply& reply, const Request& req) { replyText(reply, req.peerAddress); });
  // The plan is chosen from the head alone, before any handler runs. It decides who meets a body
  // cut short: under Buffer the handler never runs and the client gets no answer, under Stream the
  // handler's own read fails.
  r.planBodies([](const Request& req) {
    if (req.path == "/refuse") return BodyPlan::Unread;
    return req.path.starts_with("/stream/") ? BodyPlan::Stream : BodyPlan::Buffer;
  });
  return r;
}

// Sends `input` (then ends the client's side unless keepOpen), serves the
// connection and returns every byte the client received.
std::string converse(const std::string& input) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string out;
  // The client needs its own thread because serveConnection occupies this one until the connection
  // ends. MSG_NOSIGNAL turns a write to a closed peer into a failed send instead of a SIGPIPE that
  // would kill the test program.
  std::thread client([&] {
    ssize_t sent = send(fds[1], input.data(), input.size(), MSG_NOSIGNAL);
    EXPECT_EQ(sent, static_cast<ssize_t>(input.size()));
    // Ending the sending side gives the server an end of file after the last byte. Without it, a
    // body or head cut short would leave the server waiting for more, as would a kept-alive
    // connection after its last reply.
    shutdown(fds[1], SHUT_WR);
    char buf[4096];
    // Reads until the server closes its end, so replies that arrive in several pieces are
    // collected whole.
    for (ssize_t n; (n = recv(fds[1], buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fds[1]);
  });
  // Built on the first call and shared by every later one; the handlers capture nothing, so no
  // state passes from case to case.
  static const Router router = table();
  // Takes over fds[0] and closes it, which ends the client's receive loop; only fds[1] is closed
  // here.
  serveConnection(fds[0], router, "192.0.2.7", ServerLimits{});
  // The client thread appends to out without a lock, so out may be read only after this join.
  client.join();
  return out;
}

// The status lines and bodies of the replies, in order, as "200 body|".
std::string summary(std::string out) {
  std::string s;
  for (std::size_t pos = 0; (pos = out.find("HTTP/1.1 ", pos)) != std::string::npos;) {
    const auto headEnd = out.find("\r\n\r\n", pos);
    // Skips the 9 characters of "HTTP/1.1 " and takes the three-digit status.
    s += out.substr(pos + 9, 3);
    const auto len = out.find("Content-Length: ", pos);
    // The length must lie inside this reply's own head. An interim 100 has none, so the search
    // would run on into the next reply: "100|200 error: unexpected EOF|" depends on this check.
    if (len != std::string::npos && len < headEnd) {
      const std::size_t n = std::stoul(out.substr(len + 16));
      s += " " + out.substr(headEnd + 4, n);
    }
    s += "|";
    // Resumes right after the head, so a body containing "HTTP/1.1 " would count as another reply;
    // the bodies in these cases must not contain it.
    pos = headEnd + 4;
  }
  return s;
}

// Each case is the client's whole input and the summary expected back. An empty want means the
// connection closed without a single reply, and a missing final entry shows that a later pipelined
// request was not served.
TEST(Connection, RequestPath) {
  const struct {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"pipelined, bodies read and unread",
       "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
       "POST /ignore HTTP/1.1\r\nContent-Length: 5\r\n\r\nxxxxx"
       "\r\nPOST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n"
       "GET /peer HTTP/1.1\r\n\r\n",
       "200 abc|200 ignored|200 def|200 192.0.2.7|"},
      {"100-continue before a body is read ahead; cut short, it gets no answer",
       "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "100|"},
      {"100-continue when the handler waits for a streamed body",
       "POST /stream/echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       "100|200 error: unexpected EOF|"},
      {"no 100-continue for a body that came unasked",
       "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"
       "GET /peer HTTP/1.1\r\n\r\n",
       "200 hi|200 192.0.2.7|"},
      {"an unread streamed body the client was never asked for ends the connection",
       "POST /stream/ignore HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"
       "GET /peer HTTP/1.1\r\n\r\n",
       "200 ignored|"},
      {"a streamed body that ends early is an error to the handler",
       "POST /stream/echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "200 error: unexpected EOF|"},
      {"a body read ahead that ends early gets no answer", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       ""},
      {"a broken chunked body read ahead is an error to the handler",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY\r\n", "200 error: http: malformed request body|"},
      {"refused: the body that came with it is dropped and the connection goes on",
       "POST /refuse HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET /peer HTTP/1.1\r\n\r\n",
       "401 Unauthorized\n|200 192.0.2.7|"},
      {"refused with its body still to come: answered at once, the connection ends",
       "POST /refuse HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2000\r\n\r\nabc", "401 Unauthorized\n|"},
      {"a head error is answered and ends the connection",
       "GET /peer HTTP/1.1\r\nbad header\r\n\r\nGET /peer HTTP/1.1\r\n\r\n", "400 400 Bad Request|"},
      {"a head cut short gets no answer", "GET /peer HTTP/1.1\r\nHost:", ""},
  };
  // Every case gets a fresh socket pair, and EXPECT_EQ lets the remaining cases run after a
  // failure.
  for (const auto& c : cases) EXPECT_EQ(summary(converse(c.input)), c.want) << c.name;
}

}  // namespace

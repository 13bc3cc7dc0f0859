/*
 * Checks readBodyUpTo, readRecord and readDocumentBody against bodies that arrive in small pieces
 * and may end in a failure. piecewise plays the connection; readWith puts it under a POST request,
 * runs one reader against a captured reply and keeps both the reply and the value read. The tests
 * tell apart a value taken, 413 for a body over the limit, and 400 for one that broke off or does
 * not decode.
 */
#include "server/body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "server/replies.hpp"
#include "testing/reply_capture.hpp"

namespace {

// Hands out the body in pieces of at most `piece` bytes, then an optional
// failure, as a connection would.
BodyReader piecewise(std::string data, std::size_t piece, bool failAtEnd) {
  // The lambda is not mutable, so it cannot advance a plain captured position; behind a shared
  // pointer it can, and copies of the reader go on from one common place.
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), piece, failAtEnd, pos](char* buf, std::size_t n) -> Result<std::size_t> {
    // The failure comes only once all bytes have been handed out; without it, the end is reported
    // as zero bytes, on this and each later call.
    if (*pos == data.size()) {
      if (failAtEnd) return Error{EPIPE, "unexpected EOF"};
      return std::size_t{0};
    }
    const std::size_t k = std::min({n, piece, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST(ReadBodyUpTo, KeepsAtMostTheLimitAndSaysWhetherMoreCame) {
  std::string big(100000, 'x');
  // The last byte differs from the rest, so keeping or losing it shows: at a limit of 99999 the
  // expected text has no 'y'.
  big[99999] = 'y';
  const struct {
    const char* name;
    std::size_t limit;
    bool truncated;
  } cases[] = {
      {"well within", 1 << 20, false},
      {"exactly the limit", big.size(), false},
      {"one byte over", big.size() - 1, true},
      {"far over", 10, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BodyReader reader = piecewise(big, 7000, false);
    Request r;
    r.body = &reader;
    auto body = readBodyUpTo(r, tc.limit);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->truncated, tc.truncated);
    EXPECT_EQ(std::string_view(body->bytes), big.substr(0, tc.limit));
  }
  // A declared length sizes the buffer; a wrong one changes nothing.
  for (const char* length : {"100000", "5", "999999999"}) {
    // 5 is shorter than the body and 999999999 is beyond even the limit of 1 << 20, yet all 100000
    // bytes must come back.
    BodyReader reader = piecewise(big, 7000, false);
    Request r = testcap::makeRequest("POST", "/", {{"Content-Length", length}});
    r.body = &reader;
    auto body = readBodyUpTo(r, 1 << 20);
    ASSERT_TRUE(body.ok()) << length;
    EXPECT_EQ(std::string_view(body->bytes), big) << length;
  }
}

TEST(ReadBodyUpTo, EarlyEndIsAnErrorAndNoBodyIsEmpty) {
  // Arrives as 3, 3 and 1 bytes and then fails, so the seven bytes read must not pass for a whole
  // body.
  BodyReader reader = piecewise("partial", 3, true);
  Request r;
  r.body = &reader;
  auto broken = readBodyUpTo(r, 100);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "unexpected EOF");

  // A request whose body was never set counts as an empty body, not as an error.
  auto none = readBodyUpTo(Request{}, 100);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->bytes, "");
  EXPECT_FALSE(none->truncated);
}

// A record of one word: the body's first line, which must be "ok..." to
// decode; the rest is ignored, as a record's trailing bytes are.
Result<std::string> decodeWord(std::string_view body) {
  // Without a newline find gives npos, and substr then keeps the whole body as the word.
  const std::string_view word = body.substr(0, body.find('\n'));
  if (!word.starts_with("ok")) return Error{0, "not ok: " + std::string(word.substr(0, 8))};
  return std::string(word);
}

struct Outcome {
  testcap::Captured reply;
  std::optional<std::string> taken;
};

// read returns a value, or nothing after writing the refusal itself; only in the first case is
// "taken" added. The request merely points to the local reader, which therefore has to live until
// the run is over.
template <class Read>
Outcome readWith(const std::string& body, bool failAtEnd, Read read) {
  BodyReader reader = piecewise(body, 3, failAtEnd);
  Request request = testcap::makeRequest("POST", "/record");
  request.body = &reader;
  Outcome out;
  out.reply = testcap::run(
      [&](Reply& reply, const Request& r) {
        out.taken = read(r, reply);
        if (out.taken) replyText(reply, "taken");
      },
      request);
  return out;
}

// Which of 400 and 413 a refused body gets, for both kinds of body.
TEST(ReadRecord, TakesOrRefusesWithTheRightStatus) {
  // With a limit of 8, "ok" and a newline before 100 more bytes is taken, because decodeWord needs
  // only the first line. With "no" in front the decoding fails too, but the body was over the
  // limit, so the answer is 413 and not 400.
  const std::size_t limit = 8;
  const struct {
    const char* name;
    std::string body;
    bool failAtEnd;
    int status;  // 200 = taken
    const char* text;
  } cases[] = {
      {"fits", "ok-1\n", false, 200, "taken"},
      {"exactly the limit", "ok-45678", false, 200, "taken"},
      {"longer, its start decodes", "ok\n" + std::string(100, 'x'), false, 200, "taken"},
      {"longer, its start does not", "no\n" + std::string(100, 'x'), false, 413,
       "Request Entity Too Large\n"},
      {"does not decode", "bad", false, 400, "not ok: bad\n"},
      {"empty", "", false, 400, "not ok: \n"},
      {"read fails", "ok-1", true, 400, "unexpected EOF\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto record = readWith(tc.body, tc.failAtEnd, [&](const Request& r, Reply& reply) {
      return readRecord(r, reply, limit, decodeWord);
    });
    EXPECT_EQ(record.reply.status, tc.status);
    EXPECT_EQ(record.reply.body, tc.text);
    EXPECT_EQ(record.taken.has_value(), tc.status == 200);
  }
  // A fixed text replaces every failure's own, never the 413.
  auto fixed = readWith("bad", false, [&](const Request& r, Reply& reply) {
    return readRecord(r, reply, limit, decodeWord, "Bad Request");
  });
  EXPECT_EQ(fixed.reply.body, "Bad Request\n");
  // "ok" alone would decode, yet the broken read decides, and its own message gives way to the
  // fixed text.
  auto failedRead = readWith("ok", true, [&](const Request& r, Reply& reply) {
    return readRecord(r, reply, limit, decodeWord, "Bad Request");
  });
  EXPECT_EQ(failedRead.reply.body, "Bad Request\n");
  auto tooLong = readWith(std::string(100, 'x'), false, [&](const Request& r, Reply& reply) {
    return readRecord(r, reply, limit, decodeWord, "Bad Request");
  });
  EXPECT_EQ(tooLong.reply.status, 413);
}

TEST(ReadDocumentBody, AWholeBodyOrNothing) {
  const std::size_t limit = 8;
  // Eight bytes meet the limit exactly and are still taken.
  auto fits = readWith("12345678", false,
                       [&](const Request& r, Reply& reply) { return readDocumentBody(r, reply, limit); });
  EXPECT_EQ(fits.taken, "12345678");
  // Unlike a record, a longer body is refused even when its start would do.
  auto longer = readWith("ok\n" + std::string(100, ' '), false,
                         [&](const Request& r, Reply& reply) { return readDocumentBody(r, reply, limit); });
  EXPECT_EQ(longer.reply.status, 413);
  EXPECT_EQ(longer.reply.body, "Request Entity Too Large\n");
  EXPECT_FALSE(longer.taken);
  auto broken = readWith("1234", true,
                         [&](const Request& r, Reply& reply) { return readDocumentBody(r, reply, limit); });
  EXPECT_EQ(broken.reply.status, 400);
  EXPECT_EQ(broken.reply.body, "unexpected EOF\n");
}

}  // namespace

/*
 * Feeds ready-made read outcomes to the reply function through a captured request and compares
 * status, type and body. No file is touched: the errors are built by hand, and the path in them is
 * only text.
 */
#include "panel/stored_document.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "testing/reply_capture.hpp"

namespace {

TEST(StoredDocument, MissingOrEmptyReadsAsAnEmptyListOtherFailuresAre500) {
  const struct {
    const char* name;
    Result<std::string> contents;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"as stored", std::string("{\"a\": [1]}"), 200, "application/json", "{\"a\": [1]}"},
      {"empty file", std::string(), 200, "application/json", "[]"},
      {"missing file", Error{ENOENT, "open devices.json: no such file"}, 200, "application/json", "[]"},
      {"unreadable", Error{EACCES, "open devices.json: permission denied"}, 500, "text/plain; charset=utf-8",
       "open devices.json: permission denied\n"},
  };
  for (const auto& tc : cases) {
    // Names the row in a failure's output, since the checks below do not.
    SCOPED_TRACE(tc.name);
    auto c =
        testcap::run([&](Reply& r, const Request&) { replyStoredDocument(r, tc.contents); }, "GET", "/doc");
    EXPECT_EQ(c.status, tc.status);
    EXPECT_EQ(c.get("Content-Type"), tc.type);
    // The expected 500 body ends in a newline that the error's message lacks; the error reply adds
    // it.
    EXPECT_EQ(c.body, tc.body);
  }
}

}  // namespace

/*
 * Runs whole form bodies through streamFormFile and compares the chosen file part's header and
 * collected content with what was expected. The bodies are built by hand from a fixed boundary,
 * and a helper feeds them to the reader in pieces of a chosen size. Separate tests lower the
 * limits to see that a form just within them passes and one just beyond fails, and call the header
 * value and boundary parsers directly.
 */
#include "server/multipart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "testing/reply_capture.hpp"

namespace {

// Joins the header that streamFormFile returns with the bytes its sink received, since the
// function itself keeps no content.
struct FormFile {
  multipart::PartHeader header;
  std::string content;
};

// The file part as an upload receives it: streamed, piece by piece.
Result<FormFile> parse(const std::string& contentType, const std::string& body, std::size_t step,
                       const multipart::Limits& limits = {}) {
  // In pieces of at most `step` bytes, as a slow client would send it.
  BodyReader reader = testcap::bodyFrom(body, step);
  Request request;
  request.method = "POST";
  request.headers.set("Content-Type", contentType);
  // The request holds only a pointer, so reader must stay alive until streamFormFile returns.
  request.body = &reader;
  std::string content;
  // The field name is fixed to "file", so parts under another name never reach this callback. Both
  // lambdas refer to content, which outlives them because the walk ends before parse returns.
  auto header = multipart::streamFormFile(request, "file", [&content](const multipart::PartHeader&) {
    return multipart::ContentSink([&content](std::string_view data) {
      content.append(data);
      return Error{};
    });
  }, limits);
  // An error can come after some content was already appended; that partial content is dropped
  // here.
  if (!header) return header.error();
  return FormFile{std::move(*header), std::move(content)};
}

const std::string kType = "multipart/form-data; boundary=XyZ";

// Builds one part without a closing delimiter, so that parts can be chained; the caller appends
// "--XyZ--". The last "\r\n" is not content: the reader searches for "\r\n--XyZ" and takes the
// line break as the start of the next delimiter.
std::string filePart(const std::string& disposition, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\nContent-Type: text/csv\r\n\r\n" + content +
         "\r\n";
}

// When ok is false, filename and content are left empty and not compared.
struct Case {
  const char* what;
  std::string contentType;
  std::string body;
  bool ok;
  std::string filename;
  std::string content;
};

TEST(MultipartTest, FormsInEveryReadSize) {
  // Three near misses. After "\r\n--XyZ" comes "a" in the first and "-x" in the second, neither of
  // which closes the form or ends the line, so classifyAfter reports NotDelimiter. The final
  // "\r\n--Xy" lacks the "Z", and the real delimiter follows directly after it.
  const std::string tricky = "a\r\n--XyZa\r\n--XyZ-x\r\n-\r\n--Xy";
  // A part counts as a file only with a non-empty filename, so a text field named "file" is passed
  // over, and fails the form if nothing else matches. A form also fails without its close
  // delimiter, even when the wanted part looks complete.
  const Case cases[] = {
      {"one file with preamble and epilogue", kType,
       "ignored preamble\r\n" + filePart("form-data; name=\"file\"; filename=\"w.csv\"", "1,2\n3,4") +
           "--XyZ--\r\nepilogue",
       true, "w.csv", "1,2\n3,4"},
      {"quoted boundary with specials", "Multipart/Form-Data; boundary=\"a b:c\"",
       "--a b:c\r\nContent-Disposition: form-data; name=file; filename=x\r\n\r\nabc\r\n--a b:c--", true, "x",
       "abc"},
      {"transport padding after delimiters", kType,
       "--XyZ  \r\nContent-Disposition: form-data; name=file; filename=p\r\n\r\nP\r\n--XyZ--\t", true, "p",
       "P"},
      {"look-alike delimiters stay content", kType,
       filePart("form-data; name=file; filename=t", tricky) + "--XyZ--", true, "t", tricky},
      {"empty content", kType, filePart("form-data; name=file; filename=e", "") + "--XyZ--", true, "e", ""},
      {"part without headers is skipped", kType,
       "--XyZ\r\n\r\nnothing\r\n" + filePart("form-data; name=file; filename=h", "H") + "--XyZ--", true, "h",
       "H"},
      {"folded header", kType,
       "--XyZ\r\nContent-Disposition: form-data;\r\n\tname=\"file\";\r\n "
       "filename=\"f.csv\"\r\n\r\nF\r\n--XyZ--",
       true, "f.csv", "F"},
      {"first of two file parts", kType,
       filePart("form-data; name=file; filename=one", "1") +
           filePart("form-data; name=file; filename=two", "2") + "--XyZ--",
       true, "one", "1"},
      {"text field named file, then the file", kType,
       filePart("form-data; name=file", "text") + filePart("form-data; name=file; filename=real", "R") +
           "--XyZ--",
       true, "real", "R"},
      {"file of another field is passed over", kType,
       filePart("form-data; name=other; filename=o", "O") +
           filePart("form-data; name=file; filename=f", "F") + "--XyZ--",
       true, "f", "F"},
      {"escaped and bare backslashes", kType,
       filePart(R"(form-data; name="file"; filename="C:\\waves\sine \"1\".csv")", "B") + "--XyZ--", true,
       R"(C:\waves\sine "1".csv)", "B"},
      {"filename* wins", kType,
       filePart("form-data; name=file; filename=plain; filename*=UTF-8''%C3%A9t%C3%A9.csv", "U") + "--XyZ--",
       true, "\xC3\xA9t\xC3\xA9.csv", "U"},
      {"only a text field named file", kType, filePart("form-data; name=file", "text") + "--XyZ--", false, "",
       ""},
      {"empty filename", kType, filePart("form-data; name=file; filename=\"\"", "x") + "--XyZ--", false, "",
       ""},
      {"no parts", kType, "--XyZ--\r\n", false, "", ""},
      {"missing final boundary", kType, filePart("form-data; name=file; filename=m", "M"), false, "", ""},
      {"truncated content", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=file; filename=t\r\n\r\nabc", false, "", ""},
      {"truncated header", kType, "--XyZ\r\nContent-Disposition: form-da", false, "", ""},
      {"empty body", kType, "", false, "", ""},
      {"bare LF line ends", kType,
       "--XyZ\nContent-Disposition: form-data; name=file; filename=l\n\nL\n--XyZ--\n", false, "", ""},
      {"garbage after delimiter", kType,
       "--XyZ \tjunk\r\nContent-Disposition: form-data; name=file; filename=g\r\n\r\nG\r\n--XyZ--", false, "",
       ""},
      {"header line without colon", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=file; filename=n\r\nbogus\r\n\r\nN\r\n--XyZ--", false,
       "", ""},
      {"not multipart", "application/json", "{\"file\":1}", false, "", ""},
      {"no boundary", "multipart/form-data", filePart("form-data; name=file; filename=x", "x") + "--XyZ--",
       false, "", ""},
      {"mixed is not a form", "multipart/mixed; boundary=XyZ",
       filePart("form-data; name=file; filename=x", "x") + "--XyZ--", false, "", ""},
  };
  for (const auto& c : cases) {
    // Input::more gathers short reads until its buffer is full or the body ends, so the piece size
    // changes how many reads are made but must not change the result.
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(step));
      auto got = parse(c.contentType, c.body, step);
      // This has to be an ASSERT: the checks below dereference got, which holds a value only on
      // success.
      ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message);
      if (!c.ok) continue;
      EXPECT_EQ(got->header.filename.value_or("<none>"), c.filename);
      EXPECT_EQ(got->content, c.content);
    }
  }
}

TEST(MultipartTest, LimitsFailTheForm) {
  multipart::Limits limits;
  limits.maxParts = 3;
  limits.maxValueBytes = 8;
  limits.maxHeaderBytes = 200;
  const std::string file = filePart("form-data; name=file; filename=f", "F");
  // Exactly 8 bytes, the most that maxValueBytes lets through. The count restarts with each part,
  // so two such values pass although they add up to 16.
  const std::string value8 = filePart("form-data; name=v", "12345678");
  EXPECT_TRUE(parse(kType, value8 + value8 + file + "--XyZ--", 3, limits).ok());
  EXPECT_FALSE(parse(kType, filePart("form-data; name=v", "123456789") + file + "--XyZ--", 3, limits).ok());
  // The file is the fourth part here and exceeds maxParts of 3. In the passing form above it is
  // the third; the close delimiter is not counted.
  EXPECT_FALSE(parse(kType, value8 + value8 + value8 + file + "--XyZ--", 3, limits).ok());
  // The header block is 7 + 300 bytes plus its line break, 309 in all, against a limit of 200.
  const std::string bigHeader = "--XyZ\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n\r\n";
  EXPECT_FALSE(parse(kType, bigHeader + file + "--XyZ--", 64, limits).ok());
  // File content is not an ordinary value: no value limit applies to it.
  const std::string big(1000, 'z');
  // The 1000 bytes go to the caller's sink, which does not add to the value count, so the limit of
  // 8 has no effect.
  auto got = parse(kType, filePart("form-data; name=file; filename=big", big) + "--XyZ--", 64, limits);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->content, big);
}

TEST(MultipartTest, HeaderValues) {
  // The semicolon inside the quotes belongs to the value, NAME is stored as "name", and the
  // trailing ";" is accepted.
  auto v = multipart::parseHeaderValue("form-data; NAME=\"a;b\"; filename=x.csv;");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, "form-data");
  EXPECT_EQ(v->params["name"], "a;b");
  EXPECT_EQ(v->params["filename"], "x.csv");
  // These three fail in turn on a repeated name, a quote that is never closed and a parameter
  // without "=".
  EXPECT_FALSE(multipart::parseHeaderValue("form-data; name=a; name=b").has_value());
  EXPECT_FALSE(multipart::parseHeaderValue("form-data; name=\"open").has_value());
  EXPECT_FALSE(multipart::parseHeaderValue("form-data; name").has_value());
  // The quoted empty value parses as a header value; formBoundary itself then rejects the empty
  // boundary.
  EXPECT_FALSE(multipart::formBoundary("multipart/form-data; boundary=\"\"").has_value());
  // Dashes are token characters, so the boundary needs no quotes, and the charset parameter before
  // it is ignored.
  EXPECT_EQ(multipart::formBoundary("multipart/form-data; charset=x; boundary=----a1").value_or(""),
            "----a1");
}

}  // namespace

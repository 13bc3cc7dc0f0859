#include "server/multipart.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "server/form_file.hpp"
#include "testing/reply_capture.hpp"

namespace {

Result<multipart::FormFile> parse(const std::string& contentType, const std::string& body, std::size_t step,
                                  const multipart::Limits& limits = {}) {
  // In pieces of at most `step` bytes, as a slow client would send it.
  BodyReader reader = testcap::bodyFrom(body, step);
  Request request;
  request.method = "POST";
  request.headers.set("Content-Type", contentType);
  request.body = &reader;
  return multipart::readFormFile(request, "file", limits);
}

const std::string kType = "multipart/form-data; boundary=XyZ";

std::string filePart(const std::string& disposition, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\nContent-Type: text/csv\r\n\r\n" + content +
         "\r\n";
}

struct Case {
  const char* what;
  std::string contentType;
  std::string body;
  bool ok;
  std::string filename;
  std::string content;
};

TEST(MultipartTest, FormsInEveryReadSize) {
  const std::string tricky = "a\r\n--XyZa\r\n--XyZ-x\r\n-\r\n--Xy";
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
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(step));
      auto got = parse(c.contentType, c.body, step);
      ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message);
      if (!c.ok) continue;
      EXPECT_EQ(got->header.filename.value_or("<none>"), c.filename);
      auto content = got->content.readAll();
      ASSERT_TRUE(content.ok());
      EXPECT_EQ(*content, c.content);
    }
  }
}

TEST(MultipartTest, LimitsFailTheForm) {
  multipart::Limits limits;
  limits.maxParts = 3;
  limits.maxValueBytes = 8;
  limits.maxHeaderBytes = 200;
  const std::string file = filePart("form-data; name=file; filename=f", "F");
  const std::string value8 = filePart("form-data; name=v", "12345678");
  EXPECT_TRUE(parse(kType, value8 + value8 + file + "--XyZ--", 3, limits).ok());
  EXPECT_FALSE(parse(kType, filePart("form-data; name=v", "123456789") + file + "--XyZ--", 3, limits).ok());
  EXPECT_FALSE(parse(kType, value8 + value8 + value8 + file + "--XyZ--", 3, limits).ok());
  const std::string bigHeader = "--XyZ\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n\r\n";
  EXPECT_FALSE(parse(kType, bigHeader + file + "--XyZ--", 64, limits).ok());
  // File content is not an ordinary value: no value limit applies to it.
  const std::string big(1000, 'z');
  auto got = parse(kType, filePart("form-data; name=file; filename=big", big) + "--XyZ--", 64, limits);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->content.size, big.size());
}

int countEntries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(MultipartTest, LargeContentSpoolsToAnUnlinkedFile) {
  char dirTemplate[] = "/tmp/multipart-test-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const char* oldTmp = getenv("TMPDIR");
  const std::string saved = oldTmp ? oldTmp : "";
  setenv("TMPDIR", dir.c_str(), 1);

  multipart::Limits limits;
  limits.memoryBytes = 1000;
  std::string content;
  for (int i = 0; content.size() < 100000; ++i) content += std::to_string(i) + (i % 7 ? "," : "\r\n");
  {
    auto got = parse(kType, filePart("form-data; name=file; filename=s", content) + "--XyZ--", 4093, limits);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->content.head.size(), 1000u);
    EXPECT_GE(got->content.fd, 0);
    EXPECT_EQ(countEntries(dir), 0) << "the spool file must have no name";
    auto all = got->content.readAll();
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(*all == content);

    char outTemplate[] = "/tmp/multipart-out-XXXXXX";
    const int out = mkstemp(outTemplate);
    ASSERT_GE(out, 0);
    unlink(outTemplate);
    EXPECT_FALSE(failed(got->content.copyTo(out)));
    std::string copied(content.size() + 1, '\0');
    EXPECT_EQ(pread(out, copied.data(), copied.size(), 0), static_cast<ssize_t>(content.size()));
    copied.resize(content.size());
    EXPECT_TRUE(copied == content);
    close(out);
  }
  // A body cut off inside spooled content leaves nothing behind either.
  EXPECT_FALSE(parse(kType, filePart("form-data; name=file; filename=s", content), 4093, limits).ok());
  EXPECT_EQ(countEntries(dir), 0);

  if (oldTmp) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  rmdir(dir.c_str());
}

TEST(MultipartTest, HeaderValues) {
  auto v = multipart::parseHeaderValue("form-data; NAME=\"a;b\"; filename=x.csv;");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, "form-data");
  EXPECT_EQ(v->params["name"], "a;b");
  EXPECT_EQ(v->params["filename"], "x.csv");
  EXPECT_FALSE(multipart::parseHeaderValue("form-data; name=a; name=b").has_value());
  EXPECT_FALSE(multipart::parseHeaderValue("form-data; name=\"open").has_value());
  EXPECT_FALSE(multipart::parseHeaderValue("form-data; name").has_value());
  EXPECT_FALSE(multipart::formBoundary("multipart/form-data; boundary=\"\"").has_value());
  EXPECT_EQ(multipart::formBoundary("multipart/form-data; charset=x; boundary=----a1").value_or(""),
            "----a1");
}

}  // namespace

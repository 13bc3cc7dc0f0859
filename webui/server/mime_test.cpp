/*
 * Checks the lookup in two groups: names settled by the fixed table or lacking a usable extension,
 * which give the same answer on every host, and names that depend on the host's own table.
 */
#include "server/mime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(MimeTypeByExtension, BuiltinsWinAndIgnoreCase) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a.htm", "text/html; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"d.json", "application/json"},
      {"x.xml", "text/xml; charset=utf-8"},
      {"p.PNG", "image/png"},
      {"i.svg", "image/svg+xml"},
      {"g.gif", "image/gif"},
      {"j.jpg", "image/jpeg"},
      {"j.JPEG", "image/jpeg"},
      {"w.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"d.pdf", "application/pdf"},
      {"m.wasm", "application/wasm"},
      {"dir.d/noext", ""},
      {"noext", ""},
      {"trailing.", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(mimeTypeByExtension(tc.name), tc.type);
  }
}

TEST(MimeTypeByExtension, HostTableGivesTextACharset) {
  // Without this file the host map may lack csv and gz, and the results below would vary by
  // machine.
  if (access("/etc/mime.types", R_OK) != 0) GTEST_SKIP() << "no /etc/mime.types on this host";
  EXPECT_EQ(mimeTypeByExtension("run.csv"), "text/csv; charset=utf-8");
  EXPECT_EQ(mimeTypeByExtension("RUN.CSV"), "text/csv; charset=utf-8");
  // The last dot decides, so ".gz" is looked up and not ".tar.gz".
  EXPECT_EQ(mimeTypeByExtension("a.tar.gz"), "application/gzip");
  EXPECT_EQ(mimeTypeByExtension("x.no-such-extension"), "");
}

}  // namespace

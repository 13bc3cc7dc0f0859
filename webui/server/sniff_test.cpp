/*
 * Feeds short samples to sniffContentType and compares the whole type string. One table covers
 * plain text, binary data, markup and file signatures, near misses such as "<br/>" included. A
 * second test pins the exact edge of the window that is looked at.
 */
#include "server/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(SniffContentType, Table) {
  const struct {
    // A std::string with the s suffix keeps embedded zero bytes, where a const char* would end at
    // the first. Some samples are split in two literals because a hex escape takes in every hex
    // digit after it: "\x00asm" would swallow the "a".
    std::string data;
    const char* type;
  } cases[] = {
      {""s, "text/plain; charset=utf-8"},
      {"plain words\n"s, "text/plain; charset=utf-8"},
      {"time,value\n0,1\n"s, "text/plain; charset=utf-8"},
      {"\x1b[0mcolour"s, "text/plain; charset=utf-8"},
      {"a\x00b"s, "application/octet-stream"},
      {"\x01\x02\x03"s, "application/octet-stream"},
      // HTML: leading white space skipped, any letter case, tag must end.
      {"<!DOCTYPE html><p>"s, "text/html; charset=utf-8"},
      {" \t\r\n<HtMl>"s, "text/html; charset=utf-8"},
      {"<b>bold</b>"s, "text/html; charset=utf-8"},
      {"<br/>"s, "text/plain; charset=utf-8"},
      {"<bx>"s, "text/plain; charset=utf-8"},
      {"<!-- c -->"s, "text/html; charset=utf-8"},
      {"<p"s, "text/plain; charset=utf-8"},
      {"  <?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
      {"%PDF-1.7"s, "application/pdf"},
      {"%!PS-Adobe-3.0"s, "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"BM\x00\x00"s, "image/bmp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"ID3\x04"s, "audio/mpeg"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00"
       "mp42isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3"s, "video/webm"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
  };
  for (const auto& tc : cases) {
    // Prints the sample with its unprintable bytes escaped, so a failing row can be told from the
    // others.
    SCOPED_TRACE(testing::PrintToString(tc.data));
    EXPECT_EQ(sniffContentType(tc.data), tc.type);
  }
}

TEST(SniffContentType, LooksAtNoMoreThan512Bytes) {
  std::string text(512, 'a');
  // The zero byte is at index 512, just outside the window, and must not count.
  EXPECT_EQ(sniffContentType(text + '\x00'), "text/plain; charset=utf-8");
  // Here it is at index 511, the last byte inside, and alone turns the result to binary.
  EXPECT_EQ(sniffContentType(std::string(511, 'a') + '\x00'), "application/octet-stream");
}

}  // namespace

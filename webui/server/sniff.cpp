/*
 * Guesses a content type from the leading bytes of some data. The input is first cut to a fixed
 * window, then tried against a table of signatures in order, then against the MP4 box layout,
 * which a fixed pattern cannot express. If nothing matches, a single binary control byte makes it
 * application/octet-stream, and otherwise it is plain text. The code keeps no state, and the
 * results are views of string literals, so they stay valid for the whole run.
 */
#include "server/sniff.hpp"

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t sniffLen = 512;

using Bytes = std::string_view;

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool isTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// Binary data bytes: controls other than TAB, LF, FF, CR and ESC.
bool isBinary(unsigned char c) {
  // ESC (0x1b) lies in the gap between the last two ranges, so text with terminal colour codes
  // stays text. Bytes from 0x7f up are not counted as binary either, so UTF-8 text passes without
  // being checked for validity.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// Returns d.size() when everything is white space; substr accepts that offset and gives an empty
// view, which then matches no pattern.
std::size_t skipWhitespace(Bytes d) {
  std::size_t i = 0;
  while (i < d.size() && isWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return i;
}

// Exact compares bytes as they are, Masked ignores chosen bits, and Html folds letter case and
// wants a terminator after the tag.
enum class Kind { Exact, Masked, Html };

struct Sig {
  Kind kind;
  Bytes pattern;
  Bytes mask;  // Masked only; same length as pattern
  // Set for the markup rows only. The other formats must start at the first byte, so " GIF89a" is
  // not taken for an image.
  bool skipWs;
  std::string_view type;
};

// Takes the length from the array, because many patterns contain zero bytes and a view built from
// a plain pointer would stop at the first one. "\x00\x00\x01\x00" has N = 5 with its terminator
// and yields 4 bytes.
template <std::size_t N>
constexpr Bytes lit(const char (&s)[N]) {
  return Bytes(s, N - 1);
}

constexpr std::string_view htmlType = "text/html; charset=utf-8";

// The order matters: the first matching signature decides.
constexpr Sig signatures[] = {
    {Kind::Html, lit("<!DOCTYPE HTML"), {}, true, htmlType},
    {Kind::Html, lit("<HTML"), {}, true, htmlType},
    {Kind::Html, lit("<HEAD"), {}, true, htmlType},
    {Kind::Html, lit("<SCRIPT"), {}, true, htmlType},
    {Kind::Html, lit("<IFRAME"), {}, true, htmlType},
    {Kind::Html, lit("<H1"), {}, true, htmlType},
    {Kind::Html, lit("<DIV"), {}, true, htmlType},
    {Kind::Html, lit("<FONT"), {}, true, htmlType},
    {Kind::Html, lit("<TABLE"), {}, true, htmlType},
    {Kind::Html, lit("<A"), {}, true, htmlType},
    {Kind::Html, lit("<STYLE"), {}, true, htmlType},
    {Kind::Html, lit("<TITLE"), {}, true, htmlType},
    {Kind::Html, lit("<B"), {}, true, htmlType},
    {Kind::Html, lit("<BODY"), {}, true, htmlType},
    {Kind::Html, lit("<BR"), {}, true, htmlType},
    {Kind::Html, lit("<P"), {}, true, htmlType},
    {Kind::Html, lit("<!--"), {}, true, htmlType},
    {Kind::Exact, lit("<?xml"), {}, true, "text/xml; charset=utf-8"},
    {Kind::Exact, lit("%PDF-"), {}, false, "application/pdf"},
    {Kind::Exact, lit("%!PS-Adobe-"), {}, false, "application/postscript"},
    // Byte order marks.
    {Kind::Exact, lit("\xFE\xFF"), {}, false, "text/plain; charset=utf-16be"},
    {Kind::Exact, lit("\xFF\xFE"), {}, false, "text/plain; charset=utf-16le"},
    {Kind::Exact, lit("\xEF\xBB\xBF"), {}, false, "text/plain; charset=utf-8"},
    // Images.
    {Kind::Exact, lit("\x00\x00\x01\x00"), {}, false, "image/x-icon"},
    {Kind::Exact, lit("\x00\x00\x02\x00"), {}, false, "image/x-icon"},
    {Kind::Exact, lit("BM"), {}, false, "image/bmp"},
    {Kind::Exact, lit("GIF87a"), {}, false, "image/gif"},
    {Kind::Exact, lit("GIF89a"), {}, false, "image/gif"},
    {Kind::Masked, lit("RIFF\x00\x00\x00\x00WEBPVP"),
     lit("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"), false, "image/webp"},
    {Kind::Exact, lit("\x89PNG\x0D\x0A\x1A\x0A"), {}, false, "image/png"},
    {Kind::Exact, lit("\xFF\xD8\xFF"), {}, false, "image/jpeg"},
    // Audio and video.
    {Kind::Exact, lit(".snd"), {}, false, "audio/basic"},
    {Kind::Masked,
     lit("FORM\x00\x00\x00\x00"
         "AIFF"),
     lit("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), false, "audio/aiff"},
    {Kind::Exact, lit("ID3"), {}, false, "audio/mpeg"},
    {Kind::Exact, lit("OggS\x00"), {}, false, "application/ogg"},
    {Kind::Exact, lit("MThd\x00\x00\x00\x06"), {}, false, "audio/midi"},
    {Kind::Masked,
     lit("RIFF\x00\x00\x00\x00"
         "AVI "),
     lit("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), false, "video/avi"},
    {Kind::Masked, lit("RIFF\x00\x00\x00\x00WAVE"), lit("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"),
     false, "audio/wave"},
    {Kind::Exact, lit("\x1A\x45\xDF\xA3"), {}, false, "video/webm"},
    // Fonts.
    {Kind::Exact, lit("\x00\x01\x00\x00"), {}, false, "font/ttf"},
    {Kind::Exact, lit("OTTO"), {}, false, "font/otf"},
    {Kind::Exact, lit("ttcf"), {}, false, "font/collection"},
    {Kind::Exact, lit("wOFF"), {}, false, "font/woff"},
    {Kind::Exact, lit("wOF2"), {}, false, "font/woff2"},
    // Archives.
    {Kind::Exact, lit("\x1F\x8B\x08"), {}, false, "application/x-gzip"},
    {Kind::Exact, lit("PK\x03\x04"), {}, false, "application/zip"},
    {Kind::Exact, lit("Rar!\x1A\x07\x00"), {}, false, "application/x-rar-compressed"},
    {Kind::Exact, lit("Rar!\x1A\x07\x01\x00"), {}, false, "application/x-rar-compressed"},
    {Kind::Exact,
     lit("\x00"
         "asm"),
     {},
     false,
     "application/wasm"},
};

// Folds ASCII letters only and does not depend on the locale: 'h' (0x68) becomes 'H' (0x48).
unsigned char upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

bool matches(const Sig& sig, Bytes data) {
  if (sig.skipWs) data = data.substr(skipWhitespace(data));
  const std::size_t n = sig.pattern.size();
  switch (sig.kind) {
    case Kind::Exact:
      // The size test is needed because substr shortens silently at the end of the data.
      return data.size() >= n && data.substr(0, n) == sig.pattern;
    case Kind::Masked:
      if (data.size() < n) return false;
      for (std::size_t i = 0; i < n; ++i) {
        // Only the data is masked, so a pattern byte must be zero wherever its mask is zero. In a
        // RIFF header a size byte of 0x10 becomes 0 under the mask and equals the pattern's 0.
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
            static_cast<unsigned char>(sig.pattern[i])) {
          return false;
        }
      }
      return true;
    case Kind::Html:
      // The tag name is matched without regard to case and must be followed
      // by a space or ">" ("<b" but not "<br0").
      if (data.size() < n + 1) return false;
      for (std::size_t i = 0; i < n; ++i) {
        // Only the data is folded, so the Html patterns in the table must be written in upper
        // case.
        if (upper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(sig.pattern[i]))
          return false;
      }
      // The size check above leaves room for this byte: "<p" alone has 2 bytes where 3 are needed
      // and does not match.
      return isTagTerminator(static_cast<unsigned char>(data[n]));
  }
  // Each case returns, so only a value outside the enumerators would get here.
  return false;
}

// An ISO base media file: an "ftyp" box whose brands name "mp4".
bool isMp4(Bytes d) {
  // Twelve bytes hold the size, the "ftyp" tag and the first brand, so the fixed offsets below can
  // be read.
  if (d.size() < 12) return false;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i]));
  };
  // The size is big-endian: 00 00 00 18 gives 24. The bytes are widened to unsigned before
  // shifting, so a high first byte cannot overflow a signed int.
  const std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must be present in the data, which the caller has already cut, so a box longer
  // than the window is not recognised.
  if (boxSize % 4 != 0 || d.size() < boxSize || d.substr(4, 4) != "ftyp") return false;
  // For a box of 24 bytes this looks at offsets 8, 16 and 20. Three characters are compared, so
  // "mp41" and "mp42" both count. A size below 11 skips the loop and gives false.
  for (std::size_t at = 8; at + 3 <= boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  // Cut before any check, so a binary byte beyond the window cannot change the answer.
  if (data.size() > sniffLen) data = data.substr(0, sniffLen);
  for (const Sig& sig : signatures) {
    if (matches(sig, data)) return sig.type;
  }
  if (isMp4(data)) return "video/mp4";
  // Runs last, since many of the formats above contain control bytes themselves. Empty data passes
  // through the loop and ends as plain text.
  for (unsigned char c : data) {
    if (isBinary(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

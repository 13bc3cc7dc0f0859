#include "server/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace multipart {
namespace {

bool isTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

void skipSpace(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenByte(static_cast<unsigned char>(s[n]))) ++n;
  const auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A backslash escapes only a special character; before anything else it is
// kept, since some browsers send Windows paths with unescaped backslashes.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '\\' && i + 1 < s.size() && !isTokenByte(static_cast<unsigned char>(s[i + 1]))) {
      out += s[++i];
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded (RFC 8187); only UTF-8 and US-ASCII.
std::optional<std::string> decodeExtValue(std::string_view v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const auto charset = v.substr(0, q1);
  if (!equalsIgnoreAsciiCase(charset, "utf-8") && !equalsIgnoreAsciiCase(charset, "us-ascii"))
    return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = hexValue(v[i + 1]);
    const int lo = hexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Error formError(std::string message) { return Error{0, "multipart: " + std::move(message)}; }

// The bytes of the body, read on demand into one reusable buffer.
struct Input {
  const BodyReader& read;
  std::size_t cap;
  // Not zero-filled: every byte is written by a read before it is looked at.
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(cap);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool eof = false;

  std::string_view view() const { return {buf.get() + begin, end - begin}; }
  std::size_t size() const { return end - begin; }
  void consume(std::size_t n) { begin += n; }

  // Reads more bytes, as many as fit: content then goes on in large
  // pieces, whatever sizes the connection hands over. False at the end of
  // the body or on a read failure (failure is then set) when nothing came.
  bool more(Error& failure) {
    if (eof) return false;
    if (begin > 0 && (end == cap || begin > cap / 2)) {
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    const std::size_t before = end;
    while (end < cap && !eof) {
      auto got = read(buf.get() + end, cap - end);
      if (!got) {
        // What came before the failure is still looked at; the failure
        // shows at the next call.
        failure = got.error();
        eof = true;
      } else if (*got == 0) {
        eof = true;
      } else {
        end += *got;
      }
    }
    return end > before;
  }
};

enum class After { NotDelimiter, NextPart, Close, Malformed, NeedMore };

// What follows "\r\n--boundary" at the front of s: "--" closes the form,
// optional blanks and CRLF start a part, anything else means the bytes were
// content that only looked like a delimiter.
After classifyAfter(std::string_view s, std::size_t& lineLength) {
  if (s.empty()) return After::NeedMore;
  if (s[0] == '-') {
    if (s.size() < 2) return After::NeedMore;
    return s[1] == '-' ? After::Close : After::NotDelimiter;
  }
  if (s[0] != '\r' && !isSpace(s[0])) return After::NotDelimiter;
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i > 256) return After::Malformed;
  if (i + 2 > s.size()) return After::NeedMore;
  if (s[i] != '\r' || s[i + 1] != '\n') return After::Malformed;
  lineLength = i + 2;
  return After::NextPart;
}

std::optional<PartHeader> parsePartHeader(std::string_view block) {
  // Unfold continuation lines, then split into fields.
  std::vector<std::pair<std::string, std::string>> fields;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = eol == std::string_view::npos ? block : block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    if (!line.empty() && isSpace(line.front())) {
      if (fields.empty()) return std::nullopt;
      fields.back().second += ' ';
      fields.back().second += trimUnicodeSpace(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto name = line.substr(0, colon);
    for (unsigned char c : name)
      if (!isTokenByte(c)) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    skipSpace(value);
    fields.emplace_back(toLowerAscii(name), std::string(value));
  }
  PartHeader header;
  bool haveDisposition = false;
  bool haveType = false;
  for (auto& [name, value] : fields) {
    while (!value.empty() && isSpace(value.back())) value.pop_back();
    if (name == "content-disposition" && !haveDisposition) {
      haveDisposition = true;
      // A disposition that cannot be read names no field, so the part
      // counts for nothing rather than failing the whole form.
      auto parsed = parseHeaderValue(value);
      if (!parsed || parsed->type != "form-data") continue;
      if (auto it = parsed->params.find("name"); it != parsed->params.end()) header.name = it->second;
      if (auto it = parsed->params.find("filename"); it != parsed->params.end()) header.filename = it->second;
    } else if (name == "content-type" && !haveType) {
      haveType = true;
      header.contentType = value;
    }
  }
  return header;
}

}  // namespace

std::optional<HeaderValue> parseHeaderValue(std::string_view s) {
  HeaderValue out;
  skipSpace(s);
  auto type = takeToken(s);
  if (type.empty()) return std::nullopt;
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    auto sub = takeToken(s);
    if (sub.empty()) return std::nullopt;
    out.type = toLowerAscii(type) + "/" + toLowerAscii(sub);
  } else {
    out.type = toLowerAscii(type);
  }
  std::map<std::string, std::string, std::less<>> extended;
  for (;;) {
    skipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) break;  // a trailing ";" is common and harmless
    auto name = toLowerAscii(takeToken(s));
    if (name.empty()) return std::nullopt;
    skipSpace(s);
    if (s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    skipSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto quoted = takeQuoted(s);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      auto token = takeToken(s);
      if (token.empty()) return std::nullopt;
      value = std::string(token);
    }
    auto& target = name.back() == '*' ? extended : out.params;
    if (name.back() == '*') name.pop_back();
    if (!target.emplace(std::move(name), std::move(value)).second) return std::nullopt;
  }
  for (auto& [name, raw] : extended) {
    if (auto decoded = decodeExtValue(raw)) out.params[name] = std::move(*decoded);
  }
  return out;
}

std::optional<std::string> formBoundary(std::string_view contentType) {
  auto parsed = parseHeaderValue(contentType);
  if (!parsed || parsed->type != "multipart/form-data") return std::nullopt;
  auto it = parsed->params.find("boundary");
  if (it == parsed->params.end()) return std::nullopt;
  const std::string& b = it->second;
  // RFC 2046 allows 70 characters; a little slack costs nothing.
  if (b.empty() || b.size() > 200) return std::nullopt;
  for (unsigned char c : b)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return b;
}

Error walkForm(const BodyReader& read, std::string_view boundary, const Limits& limits,
               const PartStart& onPart) {
  const std::string delimiter = "\r\n--" + std::string(boundary);
  // Large enough that a body arrives in reads of a quarter megabyte, small
  // enough that the bytes of one read stay in the processor's cache from the
  // read through the delimiter search to the sink; pages never reached by a
  // small form are never touched.
  Input in{read, std::max<std::size_t>(256 * 1024, limits.maxHeaderBytes + 1024)};
  // The first delimiter may start the body without a preceding line break.
  in.buf[0] = '\r';
  in.buf[1] = '\n';
  in.end = 2;
  Error failure;
  auto endedEarly = [&]() { return failed(failure) ? failure : formError("unexpected end of body"); };

  // Finds the next delimiter, handing the bytes before it to sink (if any).
  // Leaves the input just past the delimiter line; sets closed when it was
  // the close delimiter.
  auto scan = [&](const ContentSink& sink, bool& closed) -> Error {
    for (;;) {
      auto view = in.view();
      const void* hit = ::memmem(view.data(), view.size(), delimiter.data(), delimiter.size());
      const std::size_t at =
          hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - view.data());
      if (at == std::string_view::npos) {
        // Keep a tail that may be the start of a delimiter.
        const std::size_t keep = std::min(view.size(), delimiter.size() - 1);
        const std::size_t emit = view.size() - keep;
        if (emit > 0 && sink) {
          if (auto e = sink(view.substr(0, emit)); failed(e)) return e;
        }
        in.consume(emit);
        if (!in.more(failure)) return endedEarly();
        continue;
      }
      if (at > 0 && sink) {
        if (auto e = sink(view.substr(0, at)); failed(e)) return e;
      }
      in.consume(at);
      for (;;) {
        std::size_t lineLength = 0;
        const After kind = classifyAfter(in.view().substr(delimiter.size()), lineLength);
        if (kind == After::NeedMore) {
          if (!in.more(failure)) return endedEarly();
          continue;
        }
        if (kind == After::Malformed) return formError("malformed boundary line");
        if (kind == After::NotDelimiter) {
          // Only the first byte is known to be content; search on after it.
          if (sink) {
            if (auto e = sink(in.view().substr(0, 1)); failed(e)) return e;
          }
          in.consume(1);
          break;
        }
        in.consume(delimiter.size() + (kind == After::Close ? 2 : lineLength));
        closed = kind == After::Close;
        return {};
      }
    }
  };

  bool closed = false;
  if (auto e = scan(ContentSink{}, closed); failed(e)) return e;  // preamble
  std::size_t parts = 0;
  while (!closed) {
    if (++parts > limits.maxParts) return formError("too many parts");
    std::size_t headerEnd = std::string_view::npos;
    std::size_t searched = 0;  // a slow client must not make the search quadratic
    for (;;) {
      auto view = in.view();
      if (view.substr(0, 2) == "\r\n") {
        headerEnd = 0;
      } else {
        const auto found = view.find("\r\n\r\n", searched);
        if (found != std::string_view::npos) headerEnd = found + 2;
        searched = view.size() >= 3 ? view.size() - 3 : 0;
      }
      if (headerEnd != std::string_view::npos) break;
      if (view.size() > limits.maxHeaderBytes) return formError("part header too large");
      if (!in.more(failure)) return endedEarly();
    }
    if (headerEnd > limits.maxHeaderBytes) return formError("part header too large");
    auto header = parsePartHeader(in.view().substr(0, headerEnd));
    if (!header) return formError("malformed part header");
    in.consume(headerEnd + 2);
    ContentSink sink = onPart(*header);
    if (auto e = scan(sink, closed); failed(e)) return e;
  }
  // Read a little of the epilogue so that a well-behaved client's trailing
  // line break does not cost the connection.
  std::size_t epilogue = in.size();
  while (epilogue < 64 * 1024) {
    in.consume(in.size());
    if (!in.more(failure)) break;
    epilogue += in.size();
  }
  return {};
}

Result<PartHeader> streamFormFile(const Request& request, std::string_view field, const PartStart& start,
                                  const Limits& limits) {
  auto boundary = formBoundary(request.headers.get("Content-Type"));
  if (!boundary) return formError("request is not multipart/form-data");
  if (request.body == nullptr || !*request.body) return formError("request has no body");
  std::optional<PartHeader> found;
  std::size_t valueBytes = 0;
  Error e = walkForm(*request.body, *boundary, limits, [&](const PartHeader& header) -> ContentSink {
    if (header.isFile()) {
      if (found || header.name != field) return {};
      found = header;
      return start(header);
    }
    valueBytes = 0;
    return [&](std::string_view data) -> Error {
      valueBytes += data.size();
      if (valueBytes > limits.maxValueBytes) return formError("form value too large");
      return {};
    };
  });
  if (failed(e)) return e;
  if (!found) return formError("no file part named \"" + std::string(field) + "\"");
  return std::move(*found);
}

}  // namespace multipart

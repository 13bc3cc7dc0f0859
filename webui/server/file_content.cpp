/*
 * Answers a request for one regular file with the status, headers and bytes that HTTP asks for.
 * serveFileContent takes its steps in a fixed order: Last-Modified, preconditions, content type,
 * ranges, then the body, and an earlier step can end the answer with 304, 412, 416 or 500. The
 * check functions reduce each conditional header to a Cond, whose None lets the next header
 * decide. The size and time come from the stat result, not from the bytes, so the two must belong
 * together. sendPart hides whether the bytes come from a descriptor or from memory.
 */
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "server/byte_ranges.hpp"
#include "server/file_server_parts.hpp"
#include "server/http_date.hpp"
#include "server/mime.hpp"
#include "server/replies.hpp"
#include "server/sniff.hpp"

namespace {

constexpr std::size_t sniffBytes = 512;
// More ranges than this are answered with the whole file: many tiny parts
// cost far more than they save.
constexpr std::size_t maxRanges = 64;

// None means the header is absent or cannot be used, so it has no say; True lets the request go
// on, and False stops it or, for If-Range, drops the range.
enum class Cond { None, True, False };

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The file has no entity tag, so a list of tags matches only through "*".
bool tagListHasWildcard(std::string_view v) {
  while (!v.empty()) {
    if (nextListItem(v) == "*") return true;
  }
  return false;
}

Cond checkIfMatch(const Request& r) {
  if (!r.headers.has("If-Match")) return Cond::None;
  return tagListHasWildcard(r.headers.get("If-Match")) ? Cond::True : Cond::False;
}

// The sense is turned round: "*" matches the existing file and so gives False, which becomes 304
// for GET and HEAD and 412 for other methods. A list of tags such as "abc" gives True, not None,
// and that keeps If-Modified-Since from being looked at.
Cond checkIfNoneMatch(const Request& r) {
  if (!r.headers.has("If-None-Match")) return Cond::None;
  return tagListHasWildcard(r.headers.get("If-None-Match")) ? Cond::False : Cond::True;
}

Cond checkIfUnmodifiedSince(const Request& r, std::time_t mtime) {
  const std::string_view v = r.headers.get("If-Unmodified-Since");
  // An mtime of 0 counts as unknown, as it does for Last-Modified, so there is nothing to compare.
  if (v.empty() || mtime == 0) return Cond::None;
  const auto t = parseHttpDate(v);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::True : Cond::False;
}

// An entity tag never matches (there is none); a date matches only the
// exact modification second.
Cond checkIfRange(const Request& r, std::time_t mtime) {
  const std::string_view v = trimSpaceTab(r.headers.get("If-Range"));
  if (v.empty()) return Cond::None;
  if (v.front() == '"' || startsWith(v, "W/")) return Cond::False;
  const auto t = parseHttpDate(v);
  // An unreadable date gives False, unlike in checkIfUnmodifiedSince: the whole file is then sent
  // rather than a piece that may not fit the client's copy.
  return t && mtime != 0 && *t == mtime ? Cond::True : Cond::False;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  std::string out = "bytes ";
  appendNumber(out, r.start);
  out.push_back('-');
  // The end is inclusive: start 5 and length 5 of a 10-byte file give "bytes 5-9/10". A length of
  // 0 must not get here, since the end would fall before the start.
  appendNumber(out, r.start + r.length - 1);
  out.push_back('/');
  appendNumber(out, size);
  return out;
}

// Random bytes from the kernel: a per-thread generator would put kilobytes
// of state into every connection thread.
std::string makeBoundary() {
  unsigned char bytes[15] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<unsigned long> counter{0};
    // The process id stays the same, so successive counter values give different boundaries within
    // this process even when the kernel supplies no random bytes.
    const unsigned long n = counter.fetch_add(1) ^ static_cast<unsigned long>(getpid());
    std::memcpy(bytes, &n, sizeof n);
  }
  std::string b;
  b.reserve(2 * sizeof bytes);
  for (unsigned char c : bytes) appendHexByte(b, c);
  return b;
}

// A part of the file, from its descriptor or from memory.
bool sendPart(Reply& reply, const FileBytes& file, std::uint64_t offset, std::uint64_t length) {
  if (file.fd >= 0) return reply.sendFile(file.fd, static_cast<off_t>(offset), static_cast<std::size_t>(length));
  return reply.write(file.data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
}

void setLength(Reply& reply, std::uint64_t n) {
  std::string v;
  appendNumber(v, n);
  reply.headers().set("Content-Length", v);
}

void serveMultipart(Reply& reply, const Request& request, const FileBytes& file, const std::vector<ByteRange>& ranges,
                    std::uint64_t size, std::string_view type) {
  const std::string boundary = makeBoundary();
  // The part heads are built before anything is sent, because Content-Length goes out in the
  // header and has to count them along with the range bytes.
  std::vector<std::string> heads;
  heads.reserve(ranges.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // From the second part on, the line break before the dashes belongs to the delimiter, not to
    // the range before it.
    std::string h = i == 0 ? "--" : "\r\n--";
    h.append(boundary);
    h.append("\r\nContent-Range: ");
    h.append(contentRange(ranges[i], size));
    if (!type.empty()) {
      h.append("\r\nContent-Type: ");
      h.append(type);
    }
    h.append("\r\n\r\n");
    total += h.size() + ranges[i].length;
    heads.push_back(std::move(h));
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  total += tail.size();

  reply.headers().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  reply.headers().set("Accept-Ranges", "bytes");
  setLength(reply, total);
  reply.writeHeader(206);
  if (request.method == "HEAD") return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!reply.write(heads[i])) return;
    if (!sendPart(reply, file, ranges[i].start, ranges[i].length)) return;
  }
  reply.write(tail);
}

}  // namespace

void writeNotModified(Reply& reply) {
  Headers& h = reply.headers();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  // An entity tag is the stronger validator, so the date is left out beside it; without one,
  // Last-Modified stays in the 304.
  if (h.has("Etag")) h.del("Last-Modified");
  reply.writeHeader(304);
}

bool notModifiedSince(const Request& request, std::time_t mtime) {
  if (!isGetOrHead(request) || mtime == 0) return false;
  const std::string_view v = request.headers.get("If-Modified-Since");
  if (v.empty()) return false;
  const auto t = parseHttpDate(v);
  return t && mtime <= *t;
}

void serveFileContent(Reply& reply, const Request& request, const FileBytes& file, const struct stat& st,
                      std::string_view name) {
  const std::time_t mtime = st.st_mtim.tv_sec;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Headers& h = reply.headers();
  if (mtime != 0) {
    char date[32];
    h.set("Last-Modified", formatHttpDate(mtime, date));
  }

  // Preconditions in the order of RFC 9110 section 13.2.2.
  Cond c = checkIfMatch(request);
  if (c == Cond::None) c = checkIfUnmodifiedSince(request, mtime);
  if (c == Cond::False) {
    reply.writeHeader(412);
    return;
  }
  switch (checkIfNoneMatch(request)) {
    case Cond::False:
      if (isGetOrHead(request)) {
        writeNotModified(reply);
      } else {
        reply.writeHeader(412);
      }
      return;
    case Cond::None:
      if (notModifiedSince(request, mtime)) {
        writeNotModified(reply);
        return;
      }
      break;
    case Cond::True:
      break;
  }

  if (!h.has("Content-Type")) {
    std::string type = mimeTypeByExtension(name);
    if (type.empty() && file.fd < 0) {
      h.set("Content-Type", sniffContentType(file.data.substr(0, sniffBytes)));
    } else if (type.empty()) {
      char head[sniffBytes];
      const auto n = readFully(file.fd, head, sizeof head, 0);
      if (!n) {
        // serveFileError also takes back the Last-Modified set above.
        serveFileError(reply, 500, "500 Internal Server Error");
        return;
      }
      h.set("Content-Type", sniffContentType(std::string_view(head, *n)));
    } else {
      h.set("Content-Type", type);
    }
  }

  // Range handling is defined for GET; HEAD mirrors GET's headers.
  RangeRequest rr;
  if (isGetOrHead(request) && request.headers.has("Range") && checkIfRange(request, mtime) != Cond::False) {
    rr = parseByteRanges(request.headers.get("Range"), size);
  }
  if (rr.status == RangeStatus::Invalid || rr.status == RangeStatus::Unsatisfiable) {
    if (size == 0) {
      // Some clients ask every request for a range; an empty file is simply
      // sent whole.
      rr.status = RangeStatus::None;
    } else {
      if (rr.status == RangeStatus::Unsatisfiable) {
        std::string v = "bytes */";
        appendNumber(v, size);
        h.set("Content-Range", v);
      }
      serveFileError(
          reply, 416,
          rr.status == RangeStatus::Invalid ? "invalid range" : "invalid range: failed to overlap");
      return;
    }
  }
  if (rr.status == RangeStatus::Ranges) {
    std::uint64_t sum = 0;
    // For example, bytes=0-8,1-9 of a 10-byte file sums to 18, so the whole file goes out with
    // 200.
    for (const ByteRange& r : rr.ranges) sum += r.length;
    // Overlapping or excessive ranges ask for more than the file holds.
    if (sum > size || rr.ranges.size() > maxRanges) rr.status = RangeStatus::None;
  }

  h.set("Accept-Ranges", "bytes");
  if (rr.status == RangeStatus::Ranges && rr.ranges.size() > 1) {
    // Each part carries the file's own type; serveMultipart then puts the multipart type in its
    // place in the reply's header.
    serveMultipart(reply, request, file, rr.ranges, size, std::string(h.get("Content-Type")));
    return;
  }
  std::uint64_t offset = 0;
  std::uint64_t length = size;
  int status = 200;
  if (rr.status == RangeStatus::Ranges) {
    offset = rr.ranges[0].start;
    length = rr.ranges[0].length;
    status = 206;
    h.set("Content-Range", contentRange(rr.ranges[0], size));
  }

  setLength(reply, length);
  reply.writeHeader(status);
  if (request.method == "HEAD") return;
  // Small bodies are read into the reply and leave with the head in one
  // send; larger ones go out with sendfile.
  sendPart(reply, file, offset, length);
}

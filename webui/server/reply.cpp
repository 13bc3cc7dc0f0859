#include "server/reply.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "base/text.hpp"
#include "server/sniff.hpp"
#include "server/status_text.hpp"
#include "server/tls.hpp"

namespace {

// A reply that grows past this without a flush is sent on chunked, so a
// handler writing a large body does not hold it all in memory.
constexpr std::size_t autoFlushBytes = 128 * 1024;
// Files up to this size are read into the reply and leave with the head in
// one send.
constexpr std::size_t inlineFileBytes = 16 * 1024;
constexpr std::size_t sniffBytes = 512;

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// The line that opens a chunk of size bytes ("<hex>\r\n"); its length.
std::size_t chunkSizeLine(char (&line)[24], std::size_t size) {
  auto [end, ec] = std::to_chars(line, line + 20, size, 16);
  (void)ec;
  *end++ = '\r';
  *end++ = '\n';
  return static_cast<std::size_t>(end - line);
}

// IMF-fixdate of the current second; formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local char text[32];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt || len == 0) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedAt = now;
  }
  return {text, len};
}

// Header values cannot carry line breaks; a CR or LF would split the reply.
void appendHeaderValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::optional<std::uint64_t> parseLength(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

bool hasCloseToken(std::string_view v) {
  while (!v.empty()) {
    if (equalsIgnoreAsciiCase(nextListItem(v), "close")) return true;
  }
  return false;
}

}  // namespace

Reply::Reply(int fd, bool headRequest, int versionMinor, bool keepAlive)
    : fd_(fd), head_(headRequest), versionMinor_(versionMinor), keepAlive_(keepAlive) {}

Reply::Reply(std::string* capture, bool headRequest) : capture_(capture), head_(headRequest) {}

void Reply::writeHeader(int status) {
  if (headerWritten_) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  headerWritten_ = true;
}

bool Reply::write(std::string_view data) {
  if (failed_) return false;
  if (!headerWritten_) writeHeader(200);
  if (data.empty() || !bodyAllowed(status_)) return true;
  if (declaredLength_) {
    // Bytes beyond the declared length would corrupt the framing.
    const std::uint64_t room = *declaredLength_ > bodyBytes_ ? *declaredLength_ - bodyBytes_ : 0;
    if (data.size() > room) data = data.substr(0, room);
  }
  bodyBytes_ += data.size();
  buf_.append(data);
  if (buf_.size() >= autoFlushBytes) return sendBuffered();
  return true;
}

void Reply::prepareHead(bool complete) {
  // Framing is ours alone; the handler may only fix the length.
  headers_.del("Transfer-Encoding");
  if (hasCloseToken(headers_.get("Connection"))) keepAlive_ = false;
  if (!bodyAllowed(status_)) {
    headers_.del("Content-Length");
    declaredLength_.reset();
  } else if (headers_.has("Content-Length")) {
    declaredLength_ = parseLength(headers_.get("Content-Length"));
    if (!declaredLength_) headers_.del("Content-Length");
  }
  if (!headers_.has("Date")) headers_.set("Date", httpDate());
  // No reply is ever to be read as another type than the one it declares: a
  // recorded file sniffed as HTML would run in the panel's origin.
  headers_.set("X-Content-Type-Options", "nosniff");
  if (bodyAllowed(status_) && !headers_.has("Content-Type") && !buf_.empty()) {
    headers_.set("Content-Type", sniffContentType(std::string_view(buf_).substr(0, sniffBytes)));
  }
  if (declaredLength_ && bodyBytes_ > *declaredLength_) {
    // Everything written so far is still in buf_; what exceeds the declared
    // length would corrupt the framing.
    buf_.resize(buf_.size() - static_cast<std::size_t>(bodyBytes_ - *declaredLength_));
    bodyBytes_ = *declaredLength_;
  }
  if (complete && declaredLength_ && bodyBytes_ < *declaredLength_ && !head_) keepAlive_ = false;
  chunked_ = false;
  if (bodyAllowed(status_) && !declaredLength_) {
    if (complete) {
      // HEAD without a written body cannot know the length GET would have.
      if (!head_ || bodyBytes_ > 0) {
        declaredLength_ = bodyBytes_;
        std::string n;
        appendNumber(n, bodyBytes_);
        headers_.set("Content-Length", n);
      }
    } else if (versionMinor_ >= 1) {
      chunked_ = true;
    } else {
      // An HTTP/1.0 peer knows no chunks: the end of the body is the close.
      keepAlive_ = false;
    }
  }
}

void Reply::buildHead(std::string& out, bool chunked) {
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(status_));
  out.push_back(' ');
  const std::string_view reason = statusText(status_);
  if (reason.empty()) {
    out.append("status code ");
    appendNumber(out, static_cast<std::uint64_t>(status_));
  } else {
    out.append(reason);
  }
  out.append("\r\n");
  for (const auto& [k, v] : headers_.all()) {
    if (!keepAlive_ && equalsIgnoreAsciiCase(k, "Connection")) continue;
    out.append(k);
    out.append(": ");
    appendHeaderValue(out, v);
    out.append("\r\n");
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  // The handler's own Connection header stands unless the connection closes.
  if (!keepAlive_) {
    out.append("Connection: close\r\n");
  } else if (versionMinor_ == 0 && !headers_.has("Connection")) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

bool Reply::sendv(iovec* iov, int count) {
  if (failed_) return false;
  if (capture_ != nullptr) {
    for (int i = 0; i < count; ++i)
      capture_->append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return true;
  }
  if (isTlsConnection(fd_)) {
    if (transportSendv(fd_, iov, count, 0)) return true;
    failed_ = true;
    return false;
  }
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (moreFollows_ ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool Reply::sendRaw(std::string_view head, std::string_view body) {
  iovec iov[2];
  int n = 0;
  if (!head.empty()) iov[n++] = {const_cast<char*>(head.data()), head.size()};
  if (!body.empty() && !head_) iov[n++] = {const_cast<char*>(body.data()), body.size()};
  if (n == 0) return !failed_;
  return sendv(iov, n);
}

// Sends the head if it has not gone yet, the buffered body (as a chunk when
// chunked) and, when last, the chunked terminator: one system call.
bool Reply::sendPending(bool last) {
  std::string head;
  if (!headSent_) {
    prepareHead(last);
    head.reserve(256 + headers_.all().size() * 48);
    buildHead(head, chunked_);
    headSent_ = true;
  }
  if (!chunked_) {
    const bool ok = sendRaw(head, buf_);
    buf_.clear();
    return ok;
  }
  // A short chunk (one line of output) goes out as one piece: gathering
  // three tiny pieces costs the kernel more than copying them here.
  constexpr std::size_t kShortChunk = 512;
  if (head.empty() && !head_ && !buf_.empty() && buf_.size() <= kShortChunk) {
    char sizeLine[24];
    char frame[kShortChunk + 32];
    std::size_t len = chunkSizeLine(sizeLine, buf_.size());
    std::memcpy(frame, sizeLine, len);
    std::memcpy(frame + len, buf_.data(), buf_.size());
    len += buf_.size();
    std::memcpy(frame + len, last ? "\r\n0\r\n\r\n" : "\r\n", last ? 7 : 2);
    len += last ? 7 : 2;
    iovec one{frame, len};
    const bool ok = sendv(&one, 1);
    buf_.clear();
    return ok;
  }
  char sizeLine[24];
  iovec iov[5];
  int n = 0;
  if (!head.empty()) iov[n++] = {head.data(), head.size()};
  if (!head_) {
    if (!buf_.empty()) {
      iov[n++] = {sizeLine, chunkSizeLine(sizeLine, buf_.size())};
      iov[n++] = {buf_.data(), buf_.size()};
      iov[n++] = {const_cast<char*>("\r\n"), 2};
    }
    if (last) iov[n++] = {const_cast<char*>("0\r\n\r\n"), 5};
  }
  const bool ok = n == 0 ? !failed_ : sendv(iov, n);
  buf_.clear();
  return ok;
}

void Reply::appendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;  // an empty chunk would end the body
  char sizeLine[24];
  out.append(sizeLine, chunkSizeLine(sizeLine, data.size()));
  out += data;
  out += "\r\n";
}

std::optional<std::size_t> Reply::sendFramed(std::string_view bytes, bool wait) {
  if (failed_) return std::nullopt;
  // A TLS record, once begun, must be finished: the session sends it all.
  if (wait || capture_ != nullptr || isTlsConnection(fd_)) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    if (!bytes.empty() && !sendv(&iov, 1)) return std::nullopt;
    return bytes.size();
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      failed_ = true;
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

bool Reply::flush() {
  if (!failed_ && !headSent_) holdsThread();
  return sendBuffered();
}

bool Reply::sendBuffered() {
  if (failed_) return false;
  if (!headerWritten_) writeHeader(200);
  if (headSent_ && buf_.empty()) return true;
  return sendPending(false);
}

bool Reply::sendFile(int fd, off_t offset, std::size_t len) {
  if (failed_) return false;
  if (!headerWritten_) writeHeader(200);
  if (!bodyAllowed(status_) || len == 0) return true;
  if (!declaredLength_ && headers_.has("Content-Length")) {
    declaredLength_ = parseLength(headers_.get("Content-Length"));
  }
  if (declaredLength_) {
    const std::uint64_t room = *declaredLength_ > bodyBytes_ ? *declaredLength_ - bodyBytes_ : 0;
    if (len > room) len = static_cast<std::size_t>(room);
    if (len == 0) return true;
  }
  // More than the socket's buffers on both ends take at once: the thread
  // waits on the client for most of it, as a stream's does.
  constexpr std::size_t kHoldingBytes = 8 * 1024 * 1024;
  // Without TLS in the kernel, a TLS connection's file bytes are read and
  // encrypted here, in large records.
  const bool tls = capture_ == nullptr && isTlsConnection(fd_);
  const bool socketPath = capture_ == nullptr && declaredLength_ && len > inlineFileBytes && !tls;
  if (!socketPath) {
    if (tls && len > kHoldingBytes && !head_) holdsThread();
    // Read straight into the reply buffer: small files then leave with the
    // head in one send, and no large buffer sits on the thread's stack.
    while (len > 0) {
      const std::size_t step = std::min(len, autoFlushBytes);
      const std::size_t used = buf_.size();
      buf_.resize(used + step);
      const ssize_t n = ::pread(fd, buf_.data() + used, step, offset);
      if (n < 0 && errno == EINTR) {
        buf_.resize(used);
        continue;
      }
      if (n <= 0) {
        buf_.resize(used);
        // The file shrank or failed under us; the declared length can no
        // longer be met, so the connection cannot be reused.
        keepAlive_ = false;
        return false;
      }
      buf_.resize(used + static_cast<std::size_t>(n));
      bodyBytes_ += static_cast<std::size_t>(n);
      offset += n;
      len -= static_cast<std::size_t>(n);
      if (buf_.size() >= autoFlushBytes && !sendBuffered()) return false;
    }
    return true;
  }
  if (!headSent_ || !buf_.empty()) {
    // The head waits for the file's first bytes, so both leave in the same
    // segments rather than the head alone in a small one.
    moreFollows_ = !head_;
    const bool sent = sendPending(false);
    moreFollows_ = false;
    if (!sent) return false;
  }
  if (head_) {
    bodyBytes_ += len;
    return true;
  }
  if (len > kHoldingBytes) holdsThread();
  while (len > 0) {
    const ssize_t n = ::sendfile(fd_, fd, &offset, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // EAGAIN: the send time-out passed with no progress
      failed_ = true;
      return false;
    }
    if (n == 0) {
      keepAlive_ = false;
      failed_ = true;
      return false;
    }
    if (n > 0) {
      len -= static_cast<std::size_t>(n);
      bodyBytes_ += static_cast<std::size_t>(n);
    }
  }
  return true;
}

void Reply::finish() {
  if (finished_) return;
  finished_ = true;
  if (failed_) return;
  if (!headerWritten_) writeHeader(200);
  if (!headSent_ || chunked_ || !buf_.empty()) sendPending(true);
  // A body shorter than declared leaves the peer waiting for the rest.
  if (declaredLength_ && bodyBytes_ < *declaredLength_ && !head_) keepAlive_ = false;
}

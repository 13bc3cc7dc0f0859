#pragma once
// The reply writer, in the manner of a classic streaming response writer:
// - headers: a case-insensitive map (set, add, del) that may change until the
//   status goes out;
// - writeHeader(status) records the status once (later calls are ignored);
//   the first write or flush without one means 200;
// - write() buffers; flush() sends what is buffered (chunked from then on);
// - finish() (called by the server after the handler returns) completes it:
//   a reply never flushed goes out with Content-Length, a flushed one ends
//   its chunked body;
// - Date is always set; a body whose handler set no Content-Type gets one by
//   sniffing its first bytes (an empty body gets none);
// - a HEAD reply carries the headers and no body.
// The bytes go to a socket, or to a string for in-memory tests.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/headers.hpp"

class Reply {
 public:
  // Writes to the connected socket fd.
  Reply(int fd, bool headRequest, int versionMinor, bool keepAlive);
  // In-memory reply for tests: every byte that would go out is appended to
  // *capture.
  explicit Reply(std::string* capture, bool headRequest = false);

  Headers& headers() { return headers_; }
  void writeHeader(int status);
  int status() const { return status_; }
  bool headerWritten() const { return headerWritten_; }
  // Appends to the buffer. Returns false once the connection has failed
  // (later writes are discarded).
  bool write(std::string_view data);
  // Called, once or more, when the reply turns out to hold its thread for
  // as long as it runs: it streams (flushes before its end), or sends a
  // file larger than the socket's buffers take. The thread pool that serves
  // it starts another thread then, without waiting to find this one held.
  void onHeld(std::function<void()> hook) { held_ = std::move(hook); }
  // Sends status, headers (first time) and what is buffered, in as few system
  // calls as possible. Returns false when the connection has failed. Only a
  // reply that streams flushes: its thread is taken to be held by it.
  bool flush();
  // Sends len bytes of the open file fd from offset as body (sendfile on a
  // socket). Only for replies with an explicit Content-Length.
  bool sendFile(int fd, off_t offset, std::size_t len);
  // Completes the reply. Called once, by the server, after the handler.
  void finish();

  // For a flushed (chunked) stream that other threads also feed, one at a
  // time under a lock of the caller's: the bytes of a chunk carrying data,
  // appended to out, and sending such bytes as they are. sendFramed with
  // wait false takes only what the socket takes at once and returns how
  // much that was; nullopt once the connection has failed.
  static void appendChunk(std::string& out, std::string_view data);
  std::optional<std::size_t> sendFramed(std::string_view bytes, bool wait);

  bool failed() const { return failed_; }
  // Gives up on a reply whose status has gone out but whose body cannot be
  // completed: nothing more is sent and the connection closes, so the client
  // sees a cut-off body instead of a complete-looking one.
  void abandon() {
    failed_ = true;
    keepAlive_ = false;
  }
  // The connection must close after this reply (request asked for it,
  // HTTP/1.0 without keep-alive, a body left unread, or a write failed).
  bool closeAfter() const { return !keepAlive_ || failed_; }
  void setCloseAfter() { keepAlive_ = false; }

 private:
  bool sendRaw(std::string_view head, std::string_view body);
  void buildHead(std::string& out, bool chunked);
  void prepareHead(bool complete);
  bool sendPending(bool last);
  // flush() without the word to the thread pool: a full buffer going out.
  bool sendBuffered();
  bool sendv(struct iovec* iov, int count);
  void holdsThread() const {
    if (held_) held_();
  }
  int fd_ = -1;
  std::string* capture_ = nullptr;
  bool head_ = false;
  int versionMinor_ = 1;
  bool keepAlive_ = true;
  Headers headers_;
  int status_ = 0;
  bool headerWritten_ = false;  // status recorded
  bool headSent_ = false;       // status line and headers sent
  bool chunked_ = false;
  bool failed_ = false;
  bool finished_ = false;
  bool moreFollows_ = false;  // the next send follows at once: no push yet
  std::string buf_;
  std::uint64_t bodyBytes_ = 0;
  std::optional<std::uint64_t> declaredLength_;  // Content-Length in force
  std::function<void()> held_;
};

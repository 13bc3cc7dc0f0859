/*
 * Collects one uploaded form part, keeping its first bytes in a string and writing the rest to an
 * unlinked temporary file. readFormFile passes the parser a sink that feeds each chunk to append.
 * Later, copyTo and readAll join the two pieces again, head first and then the file from offset 0.
 */
#include "server/form_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace multipart {

// Leaving -1 in the source means just one of the two objects closes the descriptor.
SpooledFile::SpooledFile(SpooledFile&& other) noexcept
    : head(std::move(other.head)), fd(std::exchange(other.fd, -1)), size(other.size) {}

SpooledFile& SpooledFile::operator=(SpooledFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    head = std::move(other.head);
    fd = std::exchange(other.fd, -1);
    size = other.size;
  }
  return *this;
}

SpooledFile::~SpooledFile() {
  if (fd >= 0) ::close(fd);
}

Error SpooledFile::append(std::string_view data, std::size_t memoryBytes) {
  size += data.size();
  // Once the file exists, head no longer grows and later bytes go straight to the file, which
  // keeps the content in order.
  if (fd < 0) {
    // With memoryBytes 10 and 8 bytes in head, a 5-byte chunk puts 2 bytes in head and 3 in the
    // file. The comparison keeps the unsigned subtraction from wrapping.
    const std::size_t room = memoryBytes > head.size() ? memoryBytes - head.size() : 0;
    const std::size_t take = std::min(room, data.size());
    head.append(data.substr(0, take));
    data.remove_prefix(take);
    if (data.empty()) return {};
    const char* dir = std::getenv("TMPDIR");
    std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    path += "/multipart-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return Error{errno, fileError("open", path, errno)};
    // Unlinked at once: the descriptor is the only reference, so the space
    // is returned however the request ends.
    ::unlink(path.c_str());
  }
  return writeAll(fd, data);
}

Error SpooledFile::copyTo(int out) const {
  if (auto e = writeAll(out, head); failed(e)) return e;
  if (fd < 0) return {};
  const std::uint64_t rest = size - head.size();
  off_t inOffset = 0;
  std::uint64_t done = 0;
  // In-kernel copy first; fall back to read/write where it is unsupported.
  while (done < rest) {
    const ssize_t n = ::copy_file_range(fd, &inOffset, out, nullptr, rest - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // An error or a zero result is not fatal here: done records how far the copy got, and the loop
    // below carries on from that byte.
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  // Nothing is allocated when the kernel has already copied everything.
  std::vector<char> buf(done < rest ? 256 * 1024 : 0);
  while (done < rest) {
    auto n =
        readFully(fd, buf.data(), std::min<std::uint64_t>(buf.size(), rest - done), static_cast<off_t>(done));
    if (!n) return n.error();
    if (*n == 0) return Error{0, "read: unexpected end of spooled content"};
    if (auto e = writeAll(out, {buf.data(), *n}); failed(e)) return e;
    done += *n;
  }
  return {};
}

Result<std::string> SpooledFile::readAll() const {
  std::string out = head;
  if (fd < 0) return out;
  const std::size_t used = out.size();
  out.resize(size);
  auto n = readFully(fd, out.data() + used, out.size() - used, 0);
  if (!n) return n.error();
  if (*n != out.size() - used) return Error{0, "read: unexpected end of spooled content"};
  return out;
}

Result<FormFile> readFormFile(const Request& request, std::string_view field, const Limits& limits) {
  FormFile file;
  auto header = streamFormFile(
      request, field,
      [&](const PartHeader&) -> ContentSink {
        // The sink holds references to this call's locals, so it must not outlive the call.
        return [&](std::string_view data) { return file.content.append(data, limits.memoryBytes); };
      },
      limits);
  if (!header) return header.error();
  file.header = std::move(*header);
  return file;
}

}  // namespace multipart

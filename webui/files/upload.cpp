#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "files/endpoints.hpp"
#include "server/multipart.hpp"
#include "server/replies.hpp"

namespace {

constexpr const char* kWaveformDir = "waveforms";

// Where the file part goes as it arrives: a temporary file beside the
// destination, renamed over it once the whole form has been read. Each
// upload has its own temporary file, so uploads of one name never mix their
// bytes; the one that ends last leaves its content.
struct Destination {
  std::string path;                     // "waveforms/" + the reduced name
  std::optional<FileReplacement> file;  // absent when it could not be opened
  bool writeFailed = false;

  Error take(std::string_view data) {
    // After a failed write the rest of the form is still read, so that a
    // broken form is told apart from a full disk.
    while (!writeFailed && !data.empty()) {
      const ssize_t n = ::write(file->fd(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeFailed = true;
        break;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
};

}  // namespace

void uploadWaveformHandler(Reply& reply, const Request& request) {
  if (request.method != "POST") {
    replyError(reply, 405, "Method Not Allowed");
    return;
  }
  Destination dest;
  bool createdDir = false;
  auto form = multipart::streamFormFile(request, "file", [&](const multipart::PartHeader& header) {
    dest.path = std::string(kWaveformDir) + "/" + pathBase(*header.filename);
    // A failure here shows when the file is opened.
    createdDir = ::mkdir(kWaveformDir, 0755) == 0;
    // A NUL would silently cut the name short at the system call.
    if (dest.path.find('\0') == std::string::npos) {
      // An existing file that this process may not write is refused here.
      auto file = FileReplacement::begin(dest.path, 0666);
      if (file) dest.file.emplace(std::move(*file));
    }
    if (!dest.file) return multipart::ContentSink{};
    return multipart::ContentSink([&dest](std::string_view data) { return dest.take(data); });
  });
  if (!form) {
    // Nothing stays behind: the temporary file goes with dest, and a
    // directory made for this upload goes too.
    dest.file.reset();
    if (createdDir) ::rmdir(kWaveformDir);
    replyError(reply, 400, "Failed to get file from form");
    return;
  }
  if (!dest.file) {
    replyError(reply, 500, "Failed to create destination file");
    return;
  }
  if (dest.writeFailed || failed(dest.file->commit(false))) {
    replyError(reply, 500, "Failed to save file");
    return;
  }
  json::Object object;
  object.emplace("message", "File uploaded successfully");
  object.emplace("path", dest.path);
  reply.writeHeader(200);
  replyJSON(reply, json::Value(std::move(object)));
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "audit/audit.hpp"
#include "base/block_writer.hpp"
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
  // Declared after file: it is done with the descriptor before that closes.
  std::optional<BlockWriter> writer;

  void open() {
    auto opened = FileReplacement::begin(path, 0666);
    if (!opened) return;
    file.emplace(std::move(*opened));
    writer.emplace(file->fd());
  }
  void drop() {
    writer.reset();
    file.reset();
  }
};

}  // namespace

void uploadWaveformHandler(Reply& reply, const Request& request) {
  Destination dest;
  bool createdDir = false;
  std::uint64_t bytes = 0;
  const auto audited = [&] {
    json::Object details{{"bytes", static_cast<double>(bytes)}};
    if (!dest.path.empty()) details["name"] = dest.path.substr(std::string_view(kWaveformDir).size() + 1);
    audit::recordReply(request, "upload", reply, std::move(details));
  };
  auto form = multipart::streamFormFile(request, "file", [&](const multipart::PartHeader& header) {
    dest.path = std::string(kWaveformDir) + "/" + pathBase(*header.filename);
    // A failure here shows when the file is opened.
    createdDir = ::mkdir(kWaveformDir, 0755) == 0;
    // A NUL would silently cut the name short at the system call.
    // An existing file that this process may not write is refused here.
    if (dest.path.find('\0') == std::string::npos) dest.open();
    if (!dest.file) return multipart::ContentSink{};
    // After a failed write the rest of the form is still read, so that a
    // broken form is told apart from a full disk.
    return multipart::ContentSink([&dest, &bytes](std::string_view data) {
      bytes += data.size();
      dest.writer->write(data);
      return Error{};
    });
  });
  if (!form) {
    // Nothing stays behind: the temporary file goes with dest, and a
    // directory made for this upload goes too.
    dest.drop();
    if (createdDir) ::rmdir(kWaveformDir);
    replyError(reply, 400, "Failed to get file from form");
    audited();
    return;
  }
  if (!dest.file) {
    replyError(reply, 500, "Failed to create destination file");
    audited();
    return;
  }
  const Error written = dest.writer->finish();
  dest.writer.reset();
  if (failed(written) || failed(dest.file->commit(false))) {
    replyError(reply, 500, "Failed to save file");
    audited();
    return;
  }
  json::Object object;
  object.emplace("message", "File uploaded successfully");
  object.emplace("path", dest.path);
  // Labelled plain text, as this answer always has been; the front end
  // reads it as JSON all the same.
  reply.headers().set("Content-Type", "text/plain; charset=utf-8");
  reply.writeHeader(200);
  replyJSON(reply, json::Value(std::move(object)));
  audited();
}

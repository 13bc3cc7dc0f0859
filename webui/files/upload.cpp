#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include "audit/audit.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "files/endpoints.hpp"
#include "server/multipart.hpp"
#include "server/replies.hpp"

namespace {

constexpr const char* kWaveformDir = "waveforms";

std::string tooLong(long limit = NAME_MAX) {
  return "File name too long: the file system takes names of at most " + std::to_string(limit) + " bytes";
}

long nameLimit(const char* dir) {
  const long limit = ::pathconf(dir, _PC_NAME_MAX);
  return limit > 0 ? limit : NAME_MAX;
}

// Where the file part goes as it arrives: a temporary file beside the
// destination, renamed over it once the whole form has been read. Each
// upload has its own temporary file, so uploads of one name never mix their
// bytes; the one that ends last leaves its content.
struct Destination {
  std::string path;                     // "waveforms/" + the reduced name
  std::optional<FileReplacement> file;  // absent when it could not be opened
  int openError = 0;
  Error written;  // the first failed write

  void open() {
    auto opened = FileReplacement::begin(path, 0666);
    if (!opened) {
      openError = opened.error().code;
      return;
    }
    file.emplace(std::move(*opened));
  }
  void drop() { file.reset(); }
};

// Why a reduced name may not be stored, or nullopt when it may. Control
// characters would reach the operator's terminal through any listing of the
// folder; a name of a temporary file's shape is hidden from the listing and
// could stand in for another upload's unfinished file.
struct Refusal {
  const char* code;  // see X-Failure-Code below
  std::string text;
};

std::optional<Refusal> nameRefusal(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0u;
    const bool c1 = c == 0xc2 && next >= 0x80 && next <= 0x9f;  // U+0080..U+009F in UTF-8
    if (c < 0x20 || c == 0x7f || c1) return Refusal{"name-refused", "Invalid file name: it contains control characters"};
  }
  if (isReplacementTemporary(name)) {
    return Refusal{"name-refused",
                   "Invalid file name: names of the form .<name>.tmp-<12 characters> are reserved for temporary "
                   "files"};
  }
  if (name.size() > NAME_MAX) return Refusal{"name-too-long", tooLong()};
  return std::nullopt;
}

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
  // A refusal's kind goes in X-Failure-Code beside its text, for clients
  // that put it in the operator's words: no-file, name-refused,
  // name-too-long, waveforms-not-a-directory, create-failed or save-failed.
  const auto refuse = [&](int status, const char* code, const std::string& text) {
    reply.headers().set("X-Failure-Code", code);
    replyError(reply, status, text);
    audited();
  };
  std::optional<Refusal> refusal;
  auto form = multipart::streamFormFile(request, "file", [&](const multipart::PartHeader& header) {
    const std::string name = pathBase(*header.filename);
    refusal = nameRefusal(name);
    // The rest of the form is still read, so the client gets the answer.
    if (refusal) return multipart::ContentSink{};
    dest.path = std::string(kWaveformDir) + "/" + name;
    // A failure here shows when the file is opened.
    createdDir = ::mkdir(kWaveformDir, 0755) == 0;
    // An existing file that this process may not write is refused here.
    dest.open();
    if (!dest.file) return multipart::ContentSink{};
    // After a failed write the rest of the form is still read, so that a
    // broken form is told apart from a full disk.
    return multipart::ContentSink([&dest, &bytes](std::string_view data) {
      bytes += data.size();
      if (!failed(dest.written)) dest.written = writeAll(dest.file->fd(), data);
      return Error{};
    });
  });
  if (!form) {
    // Nothing stays behind: the temporary file goes with dest, and a
    // directory made for this upload goes too.
    dest.file.reset();
    if (createdDir) ::rmdir(kWaveformDir);
    refuse(400, "no-file", "Failed to get file from form");
    return;
  }
  if (refusal) {
    refuse(400, refusal->code, refusal->text);
    return;
  }
  // A file system with shorter names than most.
  if (dest.openError == ENAMETOOLONG) {
    const long limit = nameLimit(kWaveformDir);
    if (createdDir) ::rmdir(kWaveformDir);
    refuse(400, "name-too-long", tooLong(limit));
    return;
  }
  if (!dest.file) {
    refuse(500, dest.openError == ENOTDIR ? "waveforms-not-a-directory" : "create-failed",
           "Failed to create destination file");
    return;
  }
  if (failed(dest.written)) {
    refuse(500, "save-failed", "Failed to save file");
    return;
  }
  if (const Error committed = dest.file->commit(false); failed(committed)) {
    if (committed.code == ENAMETOOLONG) {
      refuse(400, "name-too-long", tooLong(nameLimit(kWaveformDir)));
    } else {
      refuse(500, "save-failed", "Failed to save file");
    }
    return;
  }
  json::Object object;
  object.emplace("message", "File uploaded successfully");
  object.emplace("path", dest.path);
  // Clients of this endpoint take the answer as plain text; the front end
  // parses it as JSON all the same.
  reply.headers().set("Content-Type", "text/plain; charset=utf-8");
  reply.writeHeader(200);
  replyJSON(reply, json::Value(std::move(object)));
  audited();
}

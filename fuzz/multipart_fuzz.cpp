// The form reader on arbitrary bytes and arbitrary read sizes:
// - as a raw body it never crashes, whatever it returns;
// - wrapped into a well-formed form, the file part comes back byte for byte,
//   whether it stayed in memory or was spooled;
// - neither path leaves a temporary file or a descriptor behind.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <string_view>

#include "server/form_file.hpp"
#include "server/request.hpp"

namespace {

constexpr std::string_view kBoundary = "----fuzzFormBoundary7MA4YWxk";

std::string spoolDir;

int countEntries(const char* path) {
  DIR* d = opendir(path);
  if (d == nullptr) std::abort();
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

// Hands out body bytes in pieces whose sizes follow a small pattern, so that
// delimiters and header blocks get split at every possible place.
struct PiecewiseBody {
  std::string_view data;
  unsigned step;
  std::size_t calls = 0;

  Result<std::size_t> operator()(char* buf, std::size_t n) {
    if (data.empty()) return std::size_t{0};
    std::size_t want = step == 0 ? data.size() : 1 + (calls++ * 7 + step) % (step * 3 + 1);
    want = std::min({want, n, data.size()});
    std::memcpy(buf, data.data(), want);
    data.remove_prefix(want);
    return want;
  }
};

Request formRequest(BodyReader* reader) {
  Request r;
  r.method = "POST";
  r.setTarget("/api/tx/upload");
  r.headers.add("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
  r.body = reader;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed, since nearly every input spools.
  char tmpl[] = "/dev/shm/multipart-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  spoolDir = tmpl;
  setenv("TMPDIR", tmpl, 1);
  // The spool directory goes when the fuzzer ends normally.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(spoolDir, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned step = data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  multipart::Limits limits;
  // Small enough that most inputs spill to a spool file.
  limits.memoryBytes = data[0] % 64;
  limits.maxHeaderBytes = 512;

  const int fdsBefore = countEntries("/proc/self/fd");

  {
    PiecewiseBody piece{input, step};
    BodyReader reader = piece;
    const Request raw = formRequest(&reader);
    auto result = multipart::readFormFile(raw, "file", limits);
    if (result) {
      auto content = result->content.readAll();
      if (!content || content->size() != result->content.size) std::abort();
    }
  }

  // The input as the file's content inside a form that is correct unless the
  // input itself holds the delimiter.
  const std::string delimiter = "\r\n--" + std::string(kBoundary);
  if (input.find(delimiter) == std::string_view::npos) {
    std::string body = "--" + std::string(kBoundary) +
                       "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" +
                       std::string(kBoundary) +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"w.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    body.append(input);
    body += delimiter + "--\r\n";
    PiecewiseBody piece{body, step};
    BodyReader reader = piece;
    const Request wellFormed = formRequest(&reader);
    auto result = multipart::readFormFile(wellFormed, "file", limits);
    if (!result) std::abort();
    if (result->header.filename != "w.bin") std::abort();
    auto content = result->content.readAll();
    if (!content || *content != input) std::abort();
  }

  if (countEntries(spoolDir.c_str()) != 0) std::abort();
  if (countEntries("/proc/self/fd") != fdsBefore) std::abort();
  return 0;
}

// The waveform upload, form reader and file writing together, on arbitrary
// bytes and arbitrary read sizes:
// - as a raw body it never crashes, and answers 200, 400 or 500;
// - wrapped into a well-formed form, the file part is stored byte for byte;
// - neither path leaves a temporary file or a descriptor behind, nor writes
//   anywhere but the waveform folder.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/fsutil.hpp"
#include "files/endpoints.hpp"
#include "server/reply.hpp"
#include "server/request.hpp"

namespace {

constexpr std::string_view kBoundary = "----fuzzFormBoundary7MA4YWxk";

std::string workDir;

// Entries of a directory other than "." and ".."; an absent one has none.
std::vector<std::string> entries(const char* path) {
  std::vector<std::string> names;
  DIR* d = opendir(path);
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

// The status code of the reply the handler gave.
int upload(const Request& request) {
  std::string out;
  {
    Reply reply(&out);
    uploadWaveformHandler(reply, request);
    reply.finish();
  }
  if (out.compare(0, 9, "HTTP/1.1 ") != 0 || out.size() < 12) std::abort();
  return std::atoi(out.c_str() + 9);
}

// Nothing but the waveform folder may appear in the working directory, and
// nothing in it but stored files: no replacement's temporary file.
void checkAndClear() {
  for (const std::string& name : entries(".")) {
    if (name != "waveforms") std::abort();
  }
  for (const std::string& name : entries("waveforms")) {
    if (isReplacementTemporary(name)) std::abort();
  }
  std::error_code ignored;
  std::filesystem::remove_all("waveforms", ignored);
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
  // Memory-backed, since nearly every input stores a file.
  char tmpl[] = "/dev/shm/multipart-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  workDir = tmpl;
  // The upload writes into the working directory's waveform folder.
  if (chdir(tmpl) != 0) std::abort();
  // The directory goes when the fuzzer ends normally.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(workDir, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned step = data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const int fdsBefore = static_cast<int>(entries("/proc/self/fd").size());

  {
    PiecewiseBody piece{input, step};
    BodyReader reader = piece;
    const int status = upload(formRequest(&reader));
    if (status != 200 && status != 400 && status != 500) std::abort();
    checkAndClear();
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
    if (upload(wellFormed) != 200) std::abort();
    {
      std::ifstream stored("waveforms/w.bin", std::ios::binary);
      if (!stored.is_open()) std::abort();
      const std::string content((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
      if (content != input) std::abort();
    }
    checkAndClear();
  }

  if (static_cast<int>(entries("/proc/self/fd").size()) != fdsBefore) std::abort();
  return 0;
}

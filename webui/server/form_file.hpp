#pragma once
// A form's file part read whole: its first bytes in memory, the rest spooled
// to a temporary file, so a large upload never sits in memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "server/multipart.hpp"
#include "server/request.hpp"

namespace multipart {

// Uploaded file content: the first bytes in memory, the rest in a temporary
// file that is unlinked as soon as it is created, so it vanishes with the
// descriptor on every path, crashes included.
struct SpooledFile {
  std::string head;
  int fd = -1;
  std::uint64_t size = 0;

  SpooledFile() = default;
  SpooledFile(SpooledFile&& other) noexcept;
  SpooledFile& operator=(SpooledFile&& other) noexcept;
  SpooledFile(const SpooledFile&) = delete;
  SpooledFile& operator=(const SpooledFile&) = delete;
  ~SpooledFile();

  // Keeps up to memoryBytes in head, spools the rest under $TMPDIR or /tmp.
  Error append(std::string_view data, std::size_t memoryBytes);
  // Writes the whole content to out at its current offset.
  Error copyTo(int out) const;
  // The whole content as text (tests and small files).
  Result<std::string> readAll() const;
};

struct FormFile {
  PartHeader header;  // header.filename is as sent, not reduced
  SpooledFile content;
};

// Reads the request as a multipart/form-data form and returns the first
// file part (non-empty filename) whose field name is `field`. Other parts are
// read and dropped; an ordinary value beyond limits.maxValueBytes fails the
// form. Error when the request is not such a form, the form is unreadable,
// or it holds no such part.
Result<FormFile> readFormFile(const Request& request, std::string_view field, const Limits& limits = {});

}  // namespace multipart

#pragma once
// Streaming multipart/form-data reader (RFC 7578 over RFC 2046). The body is
// read incrementally, so a form of any size is walked with bounded memory;
// what becomes of a file part's content is the caller's.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "server/request.hpp"

namespace multipart {

// A header value of the form `type; name=value; name="quoted value"`, as in
// Content-Type and Content-Disposition. Parameter names are lower-cased; a
// quoted value is unescaped; "name*" parameters (RFC 8187, UTF-8 or
// US-ASCII) are decoded and replace the plain "name". nullopt when the value
// is malformed or names a parameter twice.
struct HeaderValue {
  std::string type;  // lower-cased
  std::map<std::string, std::string, std::less<>> params;
};
std::optional<HeaderValue> parseHeaderValue(std::string_view value);

// The boundary of a "multipart/form-data" Content-Type; nullopt for any
// other type or a missing or unusable boundary.
std::optional<std::string> formBoundary(std::string_view contentType);

// One part's headers, as far as a form reader cares.
struct PartHeader {
  std::string name;                     // Content-Disposition "name"
  std::optional<std::string> filename;  // "filename", when given
  std::string contentType;
  bool isFile() const { return filename && !filename->empty(); }
};

struct Limits {
  std::size_t maxParts = 1000;
  std::size_t maxHeaderBytes = 16 * 1024;  // header block of one part
  std::size_t maxValueBytes = 64 * 1024;   // one ordinary (non-file) value
};

// Receives one part's content in pieces; an Error stops the walk.
using ContentSink = std::function<Error(std::string_view)>;
// Called at the start of each part; returns the sink for its content, or an
// empty function to have the content skipped.
using PartStart = std::function<ContentSink(const PartHeader&)>;

// Walks a whole form body up to its close delimiter. Errors: a read failure,
// a body that ends early, a malformed delimiter line or header block, more
// than limits.maxParts parts, a header block beyond limits.maxHeaderBytes, or
// a sink's Error. Line ends must be CRLF; a body using bare LF never shows a
// delimiter and so reads as truncated.
Error walkForm(const BodyReader& read, std::string_view boundary, const Limits& limits,
               const PartStart& onPart);

// Reads the request as a multipart/form-data form and hands the content of
// the first file part (non-empty filename) whose field name is `field` to
// the sink that `start` returns for its header, as it arrives; nothing of it
// is held back. Other parts are read and dropped; an ordinary value beyond
// limits.maxValueBytes fails the form. Returns that part's header, or an
// Error when the request is not such a form, the form is unreadable (also
// after the part was handed on), or it holds no such part.
Result<PartHeader> streamFormFile(const Request& request, std::string_view field, const PartStart& start,
                                  const Limits& limits = {});

}  // namespace multipart

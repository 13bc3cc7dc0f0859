#pragma once
// Test support: runs a handler against an in-memory Reply and parses what
// would have gone out on the wire; feeds a request body from a string.
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/headers.hpp"
#include "server/reply.hpp"
#include "server/request.hpp"
#include "server/router.hpp"

namespace testcap {

struct Captured {
  int status = 0;
  std::string statusLine;  // "HTTP/1.1 200 OK"
  Headers headers;         // in the order sent, repeats kept
  std::string body;        // de-chunked
  std::string rawBody;     // the bytes after the head, framing included
  std::string get(std::string_view name) const { return std::string(headers.get(name)); }
  bool has(std::string_view name) const { return headers.has(name); }
  int count(std::string_view name) const;
};

// Parses one reply as written to the wire; a malformed one fails the test.
Captured parseReply(const std::string& bytes);

Request makeRequest(std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});

// Lets fill write into a fresh in-memory reply, finishes it and parses it.
Captured capture(const std::function<void(Reply&)>& fill, bool head = false);

// preset: headers already on the reply when the handler starts, as a
// wrapper further out would have set them.
Captured run(const Handler& handler, const Request& request, Headers preset = {});
Captured run(const Handler& handler, std::string_view method, std::string_view target,
             const std::vector<std::pair<std::string, std::string>>& headers = {});

// A body reader over data that hands out at most `piece` bytes per read, as
// a slow client would, and then ends; with failAtEnd the end is a read
// error, as a connection closed early gives.
BodyReader bodyFrom(std::string data, std::size_t piece = std::numeric_limits<std::size_t>::max(),
                    bool failAtEnd = false);

}  // namespace testcap

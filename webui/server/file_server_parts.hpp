#pragma once
// The pieces of the static file server, each in a file of its own.
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <string_view>

#include "server/reply.hpp"
#include "server/request.hpp"

// The file that a rooted request path ("/" in front) names below root, into
// out (reused, so the hot path does not allocate).
void treeFilePath(std::string& out, std::string_view root, std::string_view url);

// Drops the validators and encoding that belonged to the file, then answers
// the plain-text error.
void serveFileError(Reply& reply, int status, std::string_view message);

// Relative reference for a name: escaped as a URL path, and "./" in front
// when a ":" would otherwise read as a scheme.
std::string relativeRef(std::string_view name);

// 301 to a reference relative to the request, with the request's query; no
// body.
void localRedirect(Reply& reply, const Request& request, std::string location);

// The listing of the open directory dirFd (taken over and closed). dirPath
// names it in the log line of a read failure.
void serveDirListing(Reply& reply, const Request& request, int dirFd, const struct stat& st,
                     const std::string& dirPath);

// A regular file's bytes: an open descriptor (fd >= 0, left open), or the
// whole file in memory.
struct FileBytes {
  int fd = -1;
  std::string_view data;
};

// The file's bytes with conditional and range handling; name picks the
// content type.
void serveFileContent(Reply& reply, const Request& request, const FileBytes& file, const struct stat& st,
                      std::string_view name);

// 304: the headers that describe a body go.
void writeNotModified(Reply& reply);

// True when the request is a GET or HEAD whose If-Modified-Since is not
// earlier than mtime (whole seconds).
bool notModifiedSince(const Request& request, std::time_t mtime);

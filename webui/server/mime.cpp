/*
 * Maps a file name to a content type by the text from its last dot on. A fixed table is scanned
 * first; a miss goes on to a map filled from the host's mime.types files. That map is built once,
 * on the first miss, and only read afterwards, so lookups need no lock of their own.
 */
#include "server/mime.hpp"

#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/text.hpp"

namespace {

struct BuiltinType {
  std::string_view ext;
  std::string_view type;
};

// These win over whatever the host's tables say, so the front end is served
// the same way on every machine.
constexpr BuiltinType builtinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

constexpr const char* hostTables[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

using TypeMap = std::unordered_map<std::string, std::string>;

// Guards the filling of hostTypes, which stays null until the first call_once in hostTable has
// run.
std::once_flag hostOnce;
TypeMap* hostTypes = nullptr;

// Counting '\r' as blank keeps it out of the last extension on a line that ends in CRLF.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// "type ext ext ..." per line, "#" starts a comment. Earlier files and
// earlier lines win, as the first table is the most specific.
void loadTable(const char* file, TypeMap& map) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::size_t i = 0;
    // Yields a view into line, good only until the next getline, and an empty one at the end of
    // the line, which stops the extension loop below.
    auto nextField = [&]() -> std::string_view {
      while (i < line.size() && isBlank(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !isBlank(line[i])) ++i;
      return std::string_view(line).substr(start, i - start);
    };
    std::string type(nextField());
    if (type.empty() || type.find('/') == std::string::npos) continue;
    if (startsWith(type, "text/") && type.find("charset=") == std::string::npos) {
      type.append("; charset=utf-8");
    }
    for (std::string_view ext = nextField(); !ext.empty(); ext = nextField()) {
      // emplace leaves an existing key alone, which is what lets the earlier entry win. Keys carry
      // the dot because the lookup does: "csv" is stored as ".csv".
      map.emplace("." + toLowerAscii(ext), type);
    }
  }
}

const TypeMap& hostTable() {
  std::call_once(hostOnce, [] {
    auto* map = new TypeMap();  // lives as long as the process
    for (const char* file : hostTables) loadTable(file, *map);
    hostTypes = map;
  });
  return *hostTypes;
}

}  // namespace

std::string mimeTypeByExtension(std::string_view fileName) {
  const std::size_t slash = fileName.rfind('/');
  const std::size_t dot = fileName.rfind('.');
  // A dot before the last slash belongs to a directory: "dir.d/noext" has its dot at 3 and its
  // slash at 5, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  const std::string_view ext = fileName.substr(dot);
  char lower[16];
  // The size includes the dot, so 15 characters may follow it. Anything longer exceeds every
  // built-in entry and goes straight to the host table.
  if (ext.size() <= sizeof lower) {
    for (std::size_t i = 0; i < ext.size(); ++i) {
      const char c = ext[i];
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(lower, ext.size());
    for (const BuiltinType& b : builtinTypes) {
      if (b.ext == key) return std::string(b.type);
    }
  }
  const TypeMap& host = hostTable();
  if (auto it = host.find(toLowerAscii(ext)); it != host.end()) return it->second;
  return "";
}

#include "server/replies.hpp"

#include <cerrno>
#include <string>

#include "base/text.hpp"

namespace {

// Location must stay plain ASCII on the wire; a raw UTF-8 target (a file
// name, say) is sent percent-encoded instead.
std::string asciiLocation(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f) {
      appendPercentEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A path target is cleaned (trailing "/" kept) so that "//host" can never
// turn into a reference to another host; the query is left as it is.
std::string cleanTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::string(target);
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q);
    target = target.substr(0, q);
  }
  std::string out = cleanPath(target);
  if (target.back() == '/' && out != "/") out.push_back('/');
  out.append(query);
  return out;
}

}  // namespace

void replyError(Reply& reply, int status, std::string_view message) {
  Headers& h = reply.headers();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  reply.writeHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  reply.write(body);
}

void replyJSON(Reply& reply, const json::Value& value) {
  std::string body = json::write(value);
  body.push_back('\n');
  reply.write(body);
}

void replyJSONText(Reply& reply, std::string_view json) {
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  reply.write(body);
}

void replyRedirect(Reply& reply, const Request& request, std::string_view target, int status) {
  const std::string location = asciiLocation(cleanTarget(target));
  Headers& h = reply.headers();
  const bool hadType = h.has("Content-Type");
  h.set("Location", location);
  if (!hadType && (request.method == "GET" || request.method == "HEAD")) {
    h.set("Content-Type", "text/html; charset=utf-8");
  }
  reply.writeHeader(status);
  if (!hadType && request.method == "GET") {
    std::string body = "<a href=\"";
    body.append(htmlEscape(location));
    body.append("\">");
    body.append(statusText(status));
    body.append("</a>.\n\n");
    reply.write(body);
  }
}

void replyText(Reply& reply, std::string_view text) {
  reply.writeHeader(200);
  reply.write(text);
}

void replyEmpty(Reply& reply) { reply.writeHeader(200); }

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

void replyStoredDocument(Reply& reply, const Result<std::string>& contents) {
  if (!contents && contents.error().code != ENOENT) {
    replyError(reply, 500, contents.error().message);
    return;
  }
  reply.headers().set("Content-Type", "application/json");
  reply.write(!contents || contents->empty() ? std::string_view("[]") : std::string_view(*contents));
}

/*
 * Turns a handler's outcome (an error, JSON, a redirect, fixed text or nothing) into headers, a
 * status and a body on a Reply. Reply keeps the first status it is given, and a write without one
 * records 200, so helpers that choose a status do so before they write. replyJSON and
 * replyJSONText choose none and leave it to the caller. A redirect target is cleaned first and
 * escaped second.
 */
#include "server/replies.hpp"

#include <string>

#include "base/text.hpp"
#include "server/status_text.hpp"

namespace {

// Location must stay plain ASCII on the wire; a raw UTF-8 target (a file
// name, say) is sent percent-encoded instead.
std::string asciiLocation(std::string_view target) {
  // A "%" passes through, so a target that is already percent-encoded is not encoded twice.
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
  // cleanPath drops the trailing slash: "/a//b/../c/" becomes "/a/c", then "/a/c/" here. The root
  // is excepted because it would turn into "//".
  if (target.back() == '/' && out != "/") out.push_back('/');
  out.append(query);
  return out;
}

void setJSONType(Reply& reply) {
  if (!reply.headers().has("Content-Type")) reply.headers().set("Content-Type", "application/json");
}

}  // namespace

void replyError(Reply& reply, int status, std::string_view message) {
  Headers& h = reply.headers();
  // A length set for some other body would not fit this message; without one, Reply counts the
  // bytes itself.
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

void replyMethodNotAllowed(Reply& reply) { replyError(reply, 405, "Method Not Allowed"); }

void replyJSON(Reply& reply, const json::Value& value) {
  setJSONType(reply);
  std::string body = json::write(value);
  body.push_back('\n');
  reply.write(body);
}

void replyJSONError(Reply& reply, int status, const std::string& message) {
  // The status goes first, since the write in replyJSON would record 200. The content type can
  // still follow, as headers stay open until the head is sent.
  reply.writeHeader(status);
  replyJSON(reply, json::Object{{"error", message}});
}

void replyJSONText(Reply& reply, std::string_view json) {
  setJSONType(reply);
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  reply.write(body);
}

void replyRedirect(Reply& reply, const Request& request, std::string_view target, int status) {
  const std::string location = asciiLocation(cleanTarget(target));
  Headers& h = reply.headers();
  // Read before the type is set below, or the anchor body would never be written.
  const bool hadType = h.has("Content-Type");
  h.set("Location", location);
  if (!hadType && (request.method == "GET" || request.method == "HEAD")) {
    h.set("Content-Type", "text/html; charset=utf-8");
  }
  reply.writeHeader(status);
  if (!hadType && request.method == "GET") {
    std::string body = "<a href=\"";
    // asciiLocation leaves quotes and angle brackets alone, so they are escaped here to stay
    // inside the attribute.
    body.append(htmlEscape(location));
    body.append("\">");
    body.append(statusText(status));
    body.append("</a>.\n\n");
    reply.write(body);
  }
}

std::string keepingQuery(std::string target, const Request& request) {
  if (request.hasQuery) {
    target.push_back('?');
    target.append(request.rawQuery);
  }
  return target;
}

void replyText(Reply& reply, std::string_view text) {
  reply.writeHeader(200);
  reply.write(text);
}

void replyEmpty(Reply& reply) { reply.writeHeader(200); }

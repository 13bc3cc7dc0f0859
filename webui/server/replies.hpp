#pragma once
// Reply helpers shared by every handler.
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "server/reply.hpp"
#include "server/request.hpp"

// Plain-text error: status; Content-Type "text/plain; charset=utf-8" and
// X-Content-Type-Options "nosniff" replace earlier values; Content-Length
// removed; other headers stay; body: message + "\n".
void replyError(Reply& reply, int status, std::string_view message);

// 405 "Method Not Allowed" as replyError; the router's answer to a method
// that a path does not take.
void replyMethodNotAllowed(Reply& reply);

// Compact JSON of value followed by "\n", as "application/json" unless the
// handler set a Content-Type of its own.
void replyJSON(Reply& reply, const json::Value& value);
// The same for text already serialised as compact JSON (records).
void replyJSONText(Reply& reply, std::string_view json);
// status with {"error": message} as replyJSON writes it: the JSON API's
// refusals.
void replyJSONError(Reply& reply, int status, const std::string& message);

// Location (a path target is cleaned, trailing "/" kept); text/html content
// type for GET/HEAD when none is set; for GET an anchor body.
void replyRedirect(Reply& reply, const Request& request, std::string_view target, int status);

// The target of a redirect that keeps the request's query: "?" and the raw
// query appended whenever the request had a "?", an empty query included,
// so the query reaches the new place as it was sent. Every redirect that
// moves a request elsewhere (the router's, the file trees') goes through it.
std::string keepingQuery(std::string target, const Request& request);

// Fixed text, status 200, no line feed added, no content type set here.
void replyText(Reply& reply, std::string_view text);

// Status 200, empty body, no Content-Type.
void replyEmpty(Reply& reply);

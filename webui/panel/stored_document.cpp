/*
 * Turns the outcome of a file read into the reply for a stored JSON document.
 */
#include "panel/stored_document.hpp"

#include <cerrno>

#include "server/replies.hpp"

void replyStoredDocument(Reply& reply, const Result<std::string>& contents) {
  if (!contents && contents.error().code != ENOENT) {
    replyError(reply, 500, contents.error().message);
    return;
  }
  reply.headers().set("Content-Type", "application/json");
  // A failed read that gets this far is ENOENT, so contents is dereferenced only when it holds
  // text.
  reply.write(!contents || contents->empty() ? std::string_view("[]") : std::string_view(*contents));
}

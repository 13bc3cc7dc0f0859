#pragma once
// The panel's documents kept as files (the board list, the configuration).
#include <string>

#include "base/result.hpp"
#include "server/reply.hpp"

// A stored JSON document as it lies on disk, the outcome of readFile: a
// missing or empty file reads as "[]", since the panel starts without
// either; any other read failure is a 500 with its text. The bytes are not
// checked.
void replyStoredDocument(Reply& reply, const Result<std::string>& contents);

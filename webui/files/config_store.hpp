#pragma once
// Storing a new configuration document: what a save and a restore share.
#include <string_view>

#include "base/json.hpp"
#include "server/reply.hpp"

// Checks and normalises `text` as a save does, keeps the version it
// replaces in the history, writes it and replies: empty 200, 400 for a
// document of the wrong shape, 500 when it cannot be written. `details`
// gets what the audit trail notes of a save.
void storeConfigText(Reply& reply, std::string_view text, json::Object& details);

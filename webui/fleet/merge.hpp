#pragma once
// The monitor's write-back: probe results from the snapshot taken at the
// start of a cycle are copied into the list the file holds at its end.
#include <string>

#include "base/json.hpp"

// The text value of key in a board list entry; "" when the entry is not an
// object, lacks the key or holds another type there.
std::string entryText(const json::Value& entry, const char* key);

// For each entry of current, its partner is the first snapshot entry with
// byte-equal host and user. An object entry with a partner takes the
// partner's "status", "tx_status" and "last_checked" (null where the partner
// lacks one); every other entry is left as it is. Either list may be null.
void mergeProbeResults(const json::Value& snapshot, json::Value& current);

/*
 * Copies probe state from one board list into another, pairing entries by host and user. The
 * current list drives the loop, so its length, order and other keys stay as they are, and snapshot
 * entries without a counterpart are ignored.
 */
#include "fleet/merge.hpp"

namespace {

constexpr const char* kStateKeys[] = {"status", "tx_status", "last_checked"};

const json::Value* findPartner(const json::Array& snapshot, const std::string& host,
                               const std::string& user) {
  // A null element reads as empty host and user, so it can be the partner of an entry that has
  // neither.
  for (const json::Value& candidate : snapshot) {
    if (entryText(candidate, "host") == host && entryText(candidate, "user") == user) return &candidate;
  }
  return nullptr;
}

}  // namespace

std::string entryText(const json::Value& entry, const char* key) {
  if (!entry.isObject()) return "";
  const json::Object& object = entry.asObject();
  auto it = object.find(key);
  if (it == object.end() || !it->second.isString()) return "";
  return it->second.asString();
}

void mergeProbeResults(const json::Value& snapshot, json::Value& current) {
  if (!snapshot.isArray() || !current.isArray()) return;
  for (json::Value& entry : current.asArray()) {
    // A null element has nowhere to hold the keys; it stays null.
    if (!entry.isObject()) continue;
    const json::Value* partner =
        findPartner(snapshot.asArray(), entryText(entry, "host"), entryText(entry, "user"));
    if (partner == nullptr) continue;
    json::Object& object = entry.asObject();
    for (const char* key : kStateKeys) {
      // Starting from null means a key the partner lacks clears the old state instead of leaving
      // it in place.
      json::Value value = nullptr;
      if (partner->isObject()) {
        auto it = partner->asObject().find(key);
        if (it != partner->asObject().end()) value = it->second;
      }
      object[key] = std::move(value);
    }
  }
}

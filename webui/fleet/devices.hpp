#pragma once
// The board list file and the one lock that serialises every access to it.
#include <mutex>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

inline constexpr const char* kDevicesFile = "devices.json";

// Held for every read and write of the board list file, by the endpoint and
// by the monitor alike; never while a board is probed.
extern std::mutex devicesMutex;

// Parses a whole board list document: a JSON array whose elements are
// objects or null, or null itself. Anything else is an error whose text says
// what was met.
Result<json::Value> parseDeviceList(std::string_view text);

#pragma once
#include <cstddef>

// The panel's request records (login, board address, run) are a few hundred
// bytes; only the first JSON value of a body counts, so a longer body is
// judged by its start.
inline constexpr std::size_t kMaxRecordBody = 1 << 20;

#pragma once
// The process writes exactly its documented console and log lines.
#include <string>
#include <string_view>

// "2024/01/31 09:05:07 message\n" on standard error (local time), one write.
// No line feed is added when the message already ends with one.
void logLine(std::string_view message);

// One line on standard output, flushed at once.
void consoleLine(std::string_view line);

// Local time stamp "2024-01-31 09:05:07".
std::string localTimestamp();

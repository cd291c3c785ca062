// Time texts for segment, day and download names: percent patterns over UTC.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace base {

// Conversions: %Y four-digit year; %m, %d, %H (00-23), %M, %S two digits;
// %L a point and the three-digit milliseconds (cut, not rounded); %j
// three-digit day of the year; %%. Any other character, and any other
// conversion, is copied as it stands.
std::string FormatUTC(std::string_view pattern, std::chrono::system_clock::time_point t);

}  // namespace base

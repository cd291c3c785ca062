// The store's plain log: "2006/01/02 15:04:05 message" in local time on
// standard error, no level, no fields. Its fatal form ends the process.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace base {

std::string FormatPlainLine(const std::tm& local_time, std::string_view message);

void PlainPrint(std::string_view message);
[[noreturn]] void PlainFatal(std::string_view message);

template <typename... Args>
void PlainPrintf(fmt::format_string<Args...> f, Args&&... args) {
  PlainPrint(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void PlainFatalf(fmt::format_string<Args...> f, Args&&... args) {
  PlainFatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base

/*
 * Expands a percent pattern in one pass over a UTC calendar breakdown of the time. The time is
 * first split into whole seconds, which gmtime_r turns into fields, and a millisecond rest that
 * only %L uses.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace base {

std::string FormatUTC(std::string_view pattern, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor, not truncation toward zero, so times before 1970 keep their second.
  auto secs = floor<seconds>(t);
  // The floor keeps this within 0 to 999: 1 ms before the epoch gives second -1 and 999 ms.
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out;
  out.reserve(pattern.size() + 16);
  for (size_t i = 0; i < pattern.size(); i++) {
    char c = pattern[i];
    // A lone % at the end has no conversion letter and is copied.
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    // Taking the letter here keeps "%%Y" from being read as a year: it yields "%Y".
    char v = pattern[++i];
    switch (v) {
      case 'Y': out += fmt::format("{:04d}", tm.tm_year + 1900); break;
      case 'm': out += fmt::format("{:02d}", tm.tm_mon + 1); break;
      case 'd': out += fmt::format("{:02d}", tm.tm_mday); break;
      case 'H': out += fmt::format("{:02d}", tm.tm_hour); break;
      case 'M': out += fmt::format("{:02d}", tm.tm_min); break;
      case 'S': out += fmt::format("{:02d}", tm.tm_sec); break;
      case 'L': out += fmt::format(".{:03d}", ms); break;
      case 'j': out += fmt::format("{:03d}", tm.tm_yday + 1); break;
      case '%': out += '%'; break;
      default:
        out += '%';
        out += v;
    }
  }
  return out;
}

}  // namespace base

/*
 * Compares formatted UTC times with literal texts, both for a date in a leap year and for the
 * epoch.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

TEST(TimeFormat, SegmentAndDayPatterns) {
  // 2024-03-05 13:45:07.123999 UTC
  sys_time<microseconds> t = sys_days{year{2024} / 3 / 5} + 13h + 45min + 7s + 123999us;
  auto tp = time_point_cast<system_clock::duration>(t);
  // 123999us is cut to .123; rounding would give .124.
  EXPECT_EQ(FormatUTC("%Y-%m-%d/rull.%Y-%m-%d_%H:%M:%S%L", tp),
            "2024-03-05/rull.2024-03-05_13:45:07.123");
  EXPECT_EQ(FormatUTC("%Y_%m_%d_%H_%M_%S", tp), "2024_03_05_13_45_07");
  // 31 + 29 + 5 = 65, padded to three digits.
  EXPECT_EQ(FormatUTC("%j %% %q", tp), "065 % %q");
  auto epoch = system_clock::time_point{};
  EXPECT_EQ(FormatUTC("%Y-%m-%d %H:%M:%S%L", epoch), "1970-01-01 00:00:00.000");
}

}  // namespace
}  // namespace base

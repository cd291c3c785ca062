/*
 * Pins the exact text of durations, floats, lists and records, first each alone and then inside a
 * whole configuration. The tables print the wanted text when a case fails, which tells the cases
 * apart.
 */
#include "base/valuefmt.h"

#include <gtest/gtest.h>

#include "base/config.h"
#include "tests/config.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ValueFmt, Durations) {
  // The micro sign is written as its two UTF-8 bytes. Zero units below the largest one stay, as in
  // "2h0m0s".
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},        {1100ns, "1.1\xc2\xb5s"}, {2200us, "2.2ms"},
      {1500ms, "1.5s"},     {30min, "30m0s"},     {90s, "1m30s"},          {2h, "2h0m0s"},
      {-90s, "-1m30s"},     {11s, "11s"},         {3h + 4min + 5s + 6ms, "3h4m5.006s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(ValueFmt, Floats) {
  // 123456 has exponent 5 and stays plain, while 1e6 reaches the exponent form.
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1, "1"},           {0.5, "0.5"},        {35.5, "35.5"},     {123456, "123456"},
               {1e6, "1e+06"},     {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {1e-5, "1e-05"},
               {-2.25, "-2.25"},   {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(ValueFmt, ListsAndRecords) {
  std::vector<std::string> mounts = {"/data/DATA-0/skerrow", "/data/DATA-1/skerrow"};
  EXPECT_EQ(FormatV(mounts), "[/data/DATA-0/skerrow /data/DATA-1/skerrow]");
  EXPECT_EQ(FormatV(std::vector<std::string>{}), "[]");
  SegmentConfiguration seg{1073741824, 30min};
  EXPECT_EQ(FormatV(seg), "{1073741824 30m0s}");
  EXPECT_EQ(FormatPlusV(seg), "{MaxSizeBytes:1073741824 MaxAge:30m0s}");
}

TEST(ValueFmt, WholeConfigurationByName) {
  Configuration c = storetest::Defaults();
  c.Mountpoints = {"data/"};
  std::string s = FormatPlusV(c);
  // A find at position 0 makes this a prefix check. In "HTTPBind::8080" the first colon is the
  // separator and the second belongs to the value.
  EXPECT_EQ(s.rfind("{Root:data/ PKTBind:/run/skerry-ulk HTTPBind::8080 ", 0), 0u) << s;
  EXPECT_NE(s.find(" OS:{Implementation:s3 Bucket: Region:us-east-2 Path:sensor Endpoint:} "),
            std::string::npos)
      << s;
  // The blanks on both sides tie the match to a complete field.
  EXPECT_NE(s.find(" Mountpoints:[data/] "), std::string::npos) << s;
  EXPECT_NE(s.find(" CleanupInterval:11s "), std::string::npos) << s;
}

}  // namespace
}  // namespace base

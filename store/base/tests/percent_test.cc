#include "base/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Percent, Decode) {
  struct Case {
    const char* in;
    bool plusIsSpace;
    std::string want;
  };
  const Case cases[] = {
      {"a%2Fb", false, "a/b"},
      {"a%2fb", false, "a/b"},
      {"%41%42", false, "AB"},
      {"%%41", false, "%A"},
      {"%00x", false, std::string("\0x", 2)},
      {"%ff", false, "\xff"},
      // Escapes cut short or not hex stay as written.
      {"%", false, "%"},
      {"ab%4", false, "ab%4"},
      {"%zz", false, "%zz"},
      {"%4g", false, "%4g"},
      {"%:0%/0%G0", false, "%:0%/0%G0"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B+", true, "+ "},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plusIsSpace), c.want) << c.in << " plusIsSpace=" << c.plusIsSpace;
  }
}

}  // namespace
}  // namespace base

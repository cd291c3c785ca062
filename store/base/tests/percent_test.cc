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

// What may stand in a URL's path segment or a signed query stays; every
// other byte, "/" too unless kept, is escaped in upper-case hex, and
// decoding gives the bytes back.
TEST(Percent, Encode) {
  struct Case {
    std::string in;
    bool keepSlash;
    const char* want;
  };
  const Case cases[] = {
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"a/b c", false, "a%2Fb%20c"},
      {"a/b c", true, "a/b%20c"},
      {"+&=?#%", false, "%2B%26%3D%3F%23%25"},
      {std::string("\0\x7f\xff", 3), false, "%00%7F%FF"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, c.keepSlash), c.want) << c.in << " keepSlash=" << c.keepSlash;
    EXPECT_EQ(PercentDecode(PercentEncode(c.in, c.keepSlash)), c.in);
  }
}

}  // namespace
}  // namespace base

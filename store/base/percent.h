// Percent-escapes as URLs and form-encoded queries carry them.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The value of a hexadecimal digit of either case; -1 for any other byte.
int HexDigit(char c);

// Decodes each "%" and two hex digits; a "%" without two hex digits after
// it stays as it is. With `plusIsSpace` (form-encoded queries) "+" is a
// blank.
std::string PercentDecode(std::string_view s, bool plusIsSpace = false);

// Encodes every byte but A-Z a-z 0-9 - _ . ~ (and "/" with `keepSlash`) as
// "%" and two upper-case hex digits: what a URL's path segment or query
// value may hold, and what AWS, Google and Azure sign.
std::string PercentEncode(std::string_view s, bool keepSlash = false);

}  // namespace base

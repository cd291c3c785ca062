// Small text helpers of the server: tokens, header lists, lengths, request
// values, reason phrases (the case and blanks of text are base/ascii.h's).
#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http::detail {

bool IsToken(std::string_view s);

// The non-empty elements of a comma-separated header value.
std::vector<std::string_view> SplitList(std::string_view v);
std::string JoinList(const std::vector<std::string>& v);

// Decimal digits only; a length too large to count is the largest count,
// which no limit admits.
std::optional<uint64_t> ParseLength(std::string_view v);

// The values of a query or form: the non-empty pairs between "&".
size_t CountValues(std::string_view s);
// Query or form values: pairs split at "&", each at its first "=", so a
// value keeps every "=" after that.
void ParseValues(std::string_view s, httplib::Params& params);

const char* Reason(int status);

// A refusal: `status` with `text` as its plain body, after which the
// connection closes; for HEAD, the head alone. With `retryAfter` (seconds)
// it says when the client may try again.
std::string RefusalReply(int status, std::string_view text, bool head, int retryAfter = 0);

}  // namespace http::detail

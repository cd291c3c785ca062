/*
 * Parses and builds small pieces of HTTP text without touching sockets or shared state. The
 * parsers walk a view from the front, cutting at each separator until none is left. CountValues
 * and ParseValues cut at "&" in the same way, so the count tells beforehand how many pairs a parse
 * will add. RefusalReply takes its status line from Reason.
 */
#include "http/text.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>

#include "base/ascii.h"
#include "base/percent.h"

namespace http::detail {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters: std::isalnum is undefined for a negative char, which a byte above 127 can
    // be.
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The elements are views into `v`, so they must not outlive its buffer. "a, ,b" gives "a" and "b".
std::vector<std::string_view> SplitList(std::string_view v) {
  std::vector<std::string_view> out;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view e = base::TrimBlanks(v.substr(0, comma));
    if (!e.empty()) out.push_back(e);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

std::string JoinList(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& e : v) out += (out.empty() ? "" : ", ") + e;
  return out;
}

std::optional<uint64_t> ParseLength(std::string_view v) {
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so n never wraps: after 1844674407370955161 a 5 still fits
    // exactly, a 6 gives the maximum. Once there it stays there, though a later non-digit still
    // fails the whole value.
    n = n > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max() : n * 10 + d;
  }
  return n;
}

size_t CountValues(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t amp = s.find('&');
    // An "&" at the front ends an empty pair, which is not counted: "a&&b" gives 2. The last pair
    // has no "&", and npos counts it.
    if (amp != 0) n++;
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return n;
}

void ParseValues(std::string_view s, httplib::Params& params) {
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      // Decoded only after the split, so an escaped "&" or "=" stays part of its key or value. A
      // pair without "=" gets an empty value, and a repeated key keeps all its values, as Params
      // is a multimap.
      params.emplace(base::PercentDecode(key, true), base::PercentDecode(value, true));
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
}

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return status < 400 ? "OK" : "Error";
  }
}

std::string RefusalReply(int status, std::string_view text, bool head, int retryAfter) {
  std::string body = fmt::format("{} {}\n", status, text);
  // The line brings its own line end, so leaving it out puts no blank line in the head, which
  // would end it early.
  std::string retry = retryAfter > 0 ? fmt::format("Retry-After: {}\r\n", retryAfter) : "";
  // Content-Length is the body's size for HEAD too, though no body follows: 408 with "Request
  // Timeout" says 20.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n{}"
      "Content-Length: {}\r\n\r\n{}",
      status, Reason(status), retry, body.size(), head ? "" : body);
}

}  // namespace http::detail

// Numbers, booleans, durations and quoted texts as the programs read and
// show them: in options, in log lines and in metric labels alike. Integers
// take base prefixes (0x, 0o, 0b, a leading 0 for octal) and "_" between
// digits; durations are numbers with a unit each (ns, us or µs, ms, s, m,
// h), such as "90s", "1.5h" or "1h30m".
//
// Header-only and free of other dependencies: several programs share it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace valuetext {

using Duration = std::chrono::nanoseconds;

namespace detail {

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether "_" appears only between digits (or after a base prefix).
inline bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace detail

// Why a number did not parse: not a number, or one outside the type.
enum class NumError { None, Syntax, Range };

// An unsigned 64-bit integer, decimal or with a base prefix; on Range *out
// is the largest value.
inline NumError ParseUint(std::string_view s, uint64_t* out) {
  *out = 0;
  if (s.empty()) return NumError::Syntax;
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && detail::Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && detail::Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && detail::Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (detail::Lower(c) >= 'a' && detail::Lower(c) <= 'z') {
      d = static_cast<unsigned>(detail::Lower(c) - 'a' + 10);
    } else {
      return NumError::Syntax;
    }
    if (d >= base) return NumError::Syntax;
    // Overflow is reported at once, even when a later character is no digit.
    if (n >= cutoff) {
      *out = UINT64_MAX;
      return NumError::Range;
    }
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) {
      *out = UINT64_MAX;
      return NumError::Range;
    }
    n = n1;
  }
  if (underscores && !detail::UnderscoreOK(s0)) return NumError::Syntax;
  *out = n;
  return NumError::None;
}

// A signed 64-bit integer with an optional sign, otherwise as ParseUint; on
// Range *out is the limit on the side of the sign.
inline NumError ParseInt(std::string_view s, int64_t* out) {
  *out = 0;
  if (s.empty()) return NumError::Syntax;
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t un = 0;
  NumError e = ParseUint(body, &un);
  if (e == NumError::Syntax) return e;
  const uint64_t cutoff = uint64_t{1} << 63;
  if (e == NumError::Range || (!neg && un >= cutoff) || (neg && un > cutoff)) {
    *out = neg ? INT64_MIN : INT64_MAX;
    return NumError::Range;
  }
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumError::None;
}

// A boolean: 1, t, T, TRUE, true, True or 0, f, F, FALSE, false, False.
inline bool ParseBool(std::string_view s, bool* out) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes) {
    if (s == y) {
      *out = true;
      return true;
    }
  }
  for (const char* n : no) {
    if (s == n) {
      *out = false;
      return true;
    }
  }
  return false;
}

// A text in double quotes as messages show option values: quotes,
// backslashes and control bytes escaped, other bytes kept.
inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Why `s` is no integer. Digits behind a leading 0 read as octal, which
// "08" and "09" are not: say so.
inline std::string NotAnInteger(std::string_view s) {
  std::string why = Quote(s) + " is not an integer";
  std::string_view d = s;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
  if (d.size() > 1 && d[0] == '0' &&
      std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    why += " (a leading 0 makes it octal)";
  }
  return why;
}

// A duration as the usage listing and messages show it: "0s", "1.5µs",
// "30m0s", "2h0m0s", "-1m30s" (below a second in the largest unit that keeps
// it at 1 or more, otherwise hours, minutes and seconds).
inline std::string FormatDuration(Duration d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t v = d.count();
  uint64_t u = static_cast<uint64_t>(v);
  bool neg = v < 0;
  if (neg) u = 0 - u;
  auto fmt_frac = [&](uint64_t x, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      uint64_t digit = x % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      x /= 10;
    }
    if (print) buf[--w] = '.';
    return x;
  };
  auto fmt_int = [&](uint64_t x) {
    if (x == 0) {
      buf[--w] = '0';
      return;
    }
    while (x > 0) {
      buf[--w] = static_cast<char>('0' + x % 10);
      x /= 10;
    }
  };
  if (u < 1000000000ULL) {
    int prec;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// A duration in the syntax above, with an optional sign; on failure the
// text says why, quoting `orig` ("\"10\" has no unit (ns, us, ms, s, m or h)"),
// and *out is 0.
inline std::optional<std::string> ParseDuration(std::string_view orig, Duration* out) {
  *out = Duration(0);
  std::string_view s = orig;
  auto invalid = [&] { return Quote(orig) + " is not a duration such as 90s or 1h30m"; };
  auto too_long = [&] { return "duration " + Quote(orig) + " is out of range"; };
  const uint64_t max = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::nullopt;
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      if (v > max / 10) return too_long();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > max) return too_long();
    }
    s.remove_prefix(i);
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fl = s.size();
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        if (overflow) continue;
        if (f > (max - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > max) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(j);
      post = fl != s.size();
    }
    if (!pre && !post) return invalid();
    size_t k = 0;
    for (; k < s.size(); k++) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Quote(orig) + " has no unit (ns, us, ms, s, m or h)";
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60ULL * 1000000000ULL;
    else if (u == "h") unit = 3600ULL * 1000000000ULL;
    else return Quote(orig) + " has the unknown unit " + Quote(u) + " (ns, us, ms, s, m or h)";
    if (v > max / unit) return too_long();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > max) return too_long();
    }
    d += v;
    if (d > max) return too_long();
  }
  if (neg) {
    *out = Duration(static_cast<int64_t>(0 - d));
    return std::nullopt;
  }
  if (d > max - 1) return too_long();
  *out = Duration(static_cast<int64_t>(d));
  return std::nullopt;
}

}  // namespace valuetext

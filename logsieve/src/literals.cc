// Conversion of filter literals into the values of constant nodes.
#include <arpa/inet.h>

#include <cerrno>
#include <clocale>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <stdexcept>

#include "ast.h"
#include "compiled_regex.h"
#include "quoting_error.h"

namespace BroLogFilter::AST {

namespace {

// Number texts are read the same whatever locale the host process runs in.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool toInt32(const std::string& text, int* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = strtoll_l(begin, &end, 10, cLocale());
  if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

pValue makeReal(double d) {
  auto v = makeOwnedValue(zeek::TYPE_DOUBLE);
  v->val.double_val = d;
  return pValue(std::shared_ptr<const Value>(std::move(v)));
}

bool parseAddress(const std::string& text, bool isIPv6, Value::addr_t* out) {
  out->family = isIPv6 ? zeek::IPv6 : zeek::IPv4;
  return inet_pton(isIPv6 ? AF_INET6 : AF_INET, text.c_str(), &out->in) == 1;
}

QuotingError addressError(const std::string& text, bool isIPv6) {
  return QuotingError("'", text, std::string("' is not a valid ") + (isIPv6 ? "IPv6" : "IPv4") + " address");
}

// Days from 1970-01-01 to the given proleptic Gregorian date; month may be
// any value (it is normalised into the year), as the C library's local-time
// conversion does.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y += m / 12;
  m %= 12;
  if (m < 0) {
    m += 12;
    --y;
  }
  // m is now 0..11 for January..December.
  int64_t mm = m + 1;
  y -= mm <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads "hh[:mm[:ss]]" as the zone setting's offset does: each part clamped
// (hours to 24, minutes and seconds to 59), missing parts 0.
int64_t zoneOffsetSeconds(const char* p) {
  int64_t parts[3] = {0, 0, 0};
  const int64_t limit[3] = {24, 59, 59};
  for (int i = 0; i < 3; ++i) {
    if (*p < '0' || *p > '9') break;
    int64_t n = 0;
    while (*p >= '0' && *p <= '9') {
      if (n < 1000) n = n * 10 + (*p - '0');
      ++p;
    }
    parts[i] = n < limit[i] ? n : limit[i];
    if (*p != ':') break;
    ++p;
  }
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

}  // namespace

pValue BoolOperand::createValue(bool b) {
  auto v = makeOwnedValue(zeek::TYPE_BOOL);
  v->val.int_val = b ? 1 : 0;
  return pValue(std::shared_ptr<const Value>(std::move(v)));
}

pValue IntegerOperand::createValue(const std::string& text) {
  int n = 0;
  if (!toInt32(text, &n)) throw QuotingError("Error converting '", text, "' to INTEGER");
  auto v = makeOwnedValue(zeek::TYPE_INT);
  v->val.int_val = n;
  return pValue(std::shared_ptr<const Value>(std::move(v)));
}

pValue RealOperand::createValue(double d) { return makeReal(d); }

pValue RealOperand::createValue(const std::string& text, uint32_t multiplier) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double d = strtod_l(begin, &end, cLocale());
  if (end == begin || errno == ERANGE) throw QuotingError("Error converting '", text, "' to REAL");
  return makeReal(d * multiplier);
}

pValue StringOperand::createValue(const std::string& text) {
  auto v = makeOwnedValue(zeek::TYPE_STRING);
  setStringBytes(*v, text.data(), text.size());
  return pValue(std::shared_ptr<const Value>(std::move(v)));
}

pValue RegexOperand::createValue(const std::string& pattern, bool caseSensitive) {
  // A pattern the engine rejects still becomes a literal; it matches nothing.
  auto re = std::make_shared<const CompiledRegex>(pattern, caseSensitive);
  auto v = makeOwnedValue(zeek::TYPE_PATTERN);
  setStringBytes(*v, pattern.data(), pattern.size());
  return pValue(std::shared_ptr<const Value>(std::move(v)), std::move(re));
}

unsigned RegexOperand::programSize() const { return value.regex->programSize(); }

pValue AddressOperand::createValue(const std::string& text, bool isIPv6) {
  auto v = makeOwnedValue(zeek::TYPE_ADDR);
  if (!parseAddress(text, isIPv6, &v->val.addr_val)) throw addressError(text, isIPv6);
  return pValue(std::shared_ptr<const Value>(std::move(v)));
}

pValue SubnetOperand::createValue(const std::string& prefix, const std::string& length, bool isIPv6) {
  int bits = 0;
  const int widest = isIPv6 ? 128 : 32;
  if (!toInt32(length, &bits))
    throw QuotingError("Error converting '", length, "' to prefix bit length [stoi]");
  if (bits < 0 || bits > widest)
    throw QuotingError("Error converting '", length,
                       "' to prefix bit length [not in range [0:" + std::to_string(widest) + "]]");
  auto v = makeOwnedValue(zeek::TYPE_SUBNET);
  v->val.subnet_val.length = static_cast<uint8_t>(bits);
  if (!parseAddress(prefix, isIPv6, &v->val.subnet_val.prefix))
    throw addressError(prefix, isIPv6);
  return pValue(std::shared_ptr<const Value>(std::move(v)));
}

pOperand makeInterval(const std::string& text) {
  char unit = text.empty() ? '\0' : text.back();
  uint32_t multiplier = 0;
  switch (unit) {
    case 's': multiplier = 1; break;
    case 'm': multiplier = 60; break;
    case 'h': multiplier = 3600; break;
    case 'd': multiplier = 86400; break;
    case 'w': multiplier = 604800; break;
    default:
      throw std::runtime_error(std::string("Invalid unit '") + unit + "', cannot convert Interval to Real.");
  }
  return std::make_shared<RealOperand>(text.substr(0, text.size() - 1), multiplier);
}

// The written offset is applied to the broken-down time directly: a library
// inside a multithreaded log writer must not set TZ to let the C library do it.
pOperand makeDateTime(const std::string& text) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) throw QuotingError("Could not parse datetime '", text, "'");
  // Seconds west of UTC, as the zone setting "UTC+hh:mm" would count them.
  int64_t west = 0;
  if (*rest == '-')
    west = zoneOffsetSeconds(rest + 1);
  else if (*rest == '+')
    west = -zoneOffsetSeconds(rest + 1);
  int64_t days = daysFromCivil(static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon, 1) + tm.tm_mday - 1;
  int64_t seconds = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec + west;
  return std::make_shared<RealOperand>(static_cast<double>(seconds));
}

}  // namespace BroLogFilter::AST

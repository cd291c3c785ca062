/*
 * Turns values into text in two stages: a PrintValue tree is built first, then Render walks it
 * into one output string. FormatV and FormatPlusV differ just in the flag that adds field names.
 * Floats get their own shortest-digits search, and durations are passed on to valuetext.
 */
#include "base/valuefmt.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "valuetext/valuetext.h"

namespace base {

// Each factory fills the one member that its shape uses; Render picks the member by shape.
PrintValue PrintValue::Scalar(std::string text) {
  PrintValue v;
  v.shape_ = Shape::Scalar;
  v.text_ = std::move(text);
  return v;
}

PrintValue PrintValue::List(std::vector<PrintValue> items) {
  PrintValue v;
  v.shape_ = Shape::List;
  v.items_ = std::move(items);
  return v;
}

PrintValue PrintValue::Record(std::vector<Field> fields) {
  PrintValue v;
  v.shape_ = Shape::Record;
  v.fields_ = std::move(fields);
  return v;
}

std::string FormatDuration(std::chrono::nanoseconds d) { return valuetext::FormatDuration(d); }

std::string FormatFloat(double v) {
  // NaN never equals itself, so the search below could not match it, and infinity has no exponent
  // to parse.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back as the same value, in the exponent
  // form when the exponent is below -4 or at least 6.
  int digits = 0;
  std::string e;
  for (; digits <= 17; digits++) {
    e = fmt::format("{:.{}e}", v, digits);
    if (std::strtod(e.c_str(), nullptr) == v) break;
  }
  int exp = std::atoi(e.c_str() + e.find('e') + 1);
  if (exp < -4 || exp >= 6) return e;
  // The exponent shifts the decimals: 35.5 is found as 3.55e+01, so 2 - 1 leaves one decimal.
  // 100000 gives 0 - 5, raised to 0.
  return fmt::format("{:.{}f}", v, std::max(0, digits - exp));
}

namespace {

// Appends to out and passes names down, so records nested in lists or records follow the same
// style. Empty lists and records still get their brackets.
void Render(const PrintValue& v, bool names, std::string* out) {
  switch (v.shape()) {
    case PrintValue::Shape::Scalar:
      *out += v.text();
      return;
    case PrintValue::Shape::List: {
      *out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) *out += ' ';
        first = false;
        Render(item, names, out);
      }
      *out += ']';
      return;
    }
    case PrintValue::Shape::Record: {
      *out += '{';
      bool first = true;
      for (const auto& f : v.fields()) {
        if (!first) *out += ' ';
        first = false;
        if (names) {
          *out += f.name;
          *out += ':';
        }
        Render(f.value, names, out);
      }
      *out += '}';
      return;
    }
  }
}

}  // namespace

std::string FormatV(const PrintValue& v) {
  std::string out;
  Render(v, false, &out);
  return out;
}

std::string FormatPlusV(const PrintValue& v) {
  std::string out;
  Render(v, true, &out);
  return out;
}

}  // namespace base

// Values printed the way the store's messages show them: "%v" (lists in
// square brackets, records in braces, fields separated by blanks), "%+v"
// (each record field preceded by its name and a colon) and durations such
// as "30m0s" or "1.5s".
//
// A type takes part by an overload `base::GoValue ToGoValue(const T&)` found
// by argument-dependent lookup; texts, numbers, booleans, durations, errors,
// vectors and optionals are built in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

class GoValue {
 public:
  enum class Shape { Scalar, List, Record };
  struct Field;

  static GoValue Scalar(std::string text);
  static GoValue List(std::vector<GoValue> items);
  static GoValue Record(std::vector<Field> fields);

  Shape shape() const { return shape_; }
  const std::string& text() const { return text_; }
  const std::vector<GoValue>& items() const { return items_; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  Shape shape_ = Shape::Scalar;
  std::string text_;
  std::vector<GoValue> items_;
  std::vector<Field> fields_;
};

struct GoValue::Field {
  std::string name;
  GoValue value;
};

// time.Duration's text: "0s", "250ms", "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Go's shortest float text as "%v" prints it ("1", "0.5", "1e+21").
std::string FormatFloat(double v);

std::string FormatV(const GoValue& v);      // "%v"
std::string FormatPlusV(const GoValue& v);  // "%+v"

inline GoValue ToGoValue(std::string_view s) { return GoValue::Scalar(std::string(s)); }
inline GoValue ToGoValue(const std::string& s) { return GoValue::Scalar(s); }
inline GoValue ToGoValue(const char* s) { return GoValue::Scalar(s); }
inline GoValue ToGoValue(bool b) { return GoValue::Scalar(b ? "true" : "false"); }
inline GoValue ToGoValue(double v) { return GoValue::Scalar(FormatFloat(v)); }
inline GoValue ToGoValue(const Error& e) { return GoValue::Scalar(e.Message()); }
template <typename Rep, typename Period>
GoValue ToGoValue(std::chrono::duration<Rep, Period> d) {
  return GoValue::Scalar(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
}
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
GoValue ToGoValue(T v) {
  return GoValue::Scalar(std::to_string(v));
}
template <typename T>
GoValue ToGoValue(const std::vector<T>& v);
template <typename T>
GoValue ToGoValue(const std::optional<T>& v) {
  if (!v) return GoValue::Scalar("<nil>");
  return ToGoValue(*v);
}
template <typename T>
GoValue ToGoValue(const std::vector<T>& v) {
  std::vector<GoValue> items;
  items.reserve(v.size());
  for (const auto& x : v) items.push_back(ToGoValue(x));
  return GoValue::List(std::move(items));
}

// Shorthands: FormatV(x) for anything ToGoValue takes.
template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, GoValue>)
std::string FormatV(const T& x) {
  return FormatV(ToGoValue(x));
}
template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, GoValue>)
std::string FormatPlusV(const T& x) {
  return FormatPlusV(ToGoValue(x));
}

}  // namespace base

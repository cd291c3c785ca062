// Values printed the way the store's messages show them: "%v" (lists in
// square brackets, records in braces, fields separated by blanks), "%+v"
// (each record field preceded by its name and a colon) and durations such
// as "30m0s" or "1.5s".
//
// A type takes part by an overload `base::PrintValue ToPrintValue(const T&)`
// found by argument-dependent lookup; texts, numbers, booleans, durations,
// errors, vectors and optionals are built in.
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

class PrintValue {
 public:
  enum class Shape { Scalar, List, Record };
  struct Field;

  static PrintValue Scalar(std::string text);
  static PrintValue List(std::vector<PrintValue> items);
  static PrintValue Record(std::vector<Field> fields);

  Shape shape() const { return shape_; }
  const std::string& text() const { return text_; }
  const std::vector<PrintValue>& items() const { return items_; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  Shape shape_ = Shape::Scalar;
  std::string text_;
  std::vector<PrintValue> items_;
  std::vector<Field> fields_;
};

struct PrintValue::Field {
  std::string name;
  PrintValue value;
};

// A duration's text: "0s", "250ms", "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// The shortest text that reads back as the same value ("1", "0.5", "1e+21").
std::string FormatFloat(double v);

std::string FormatV(const PrintValue& v);      // "%v"
std::string FormatPlusV(const PrintValue& v);  // "%+v"

inline PrintValue ToPrintValue(std::string_view s) { return PrintValue::Scalar(std::string(s)); }
inline PrintValue ToPrintValue(const std::string& s) { return PrintValue::Scalar(s); }
inline PrintValue ToPrintValue(const char* s) { return PrintValue::Scalar(s); }
inline PrintValue ToPrintValue(bool b) { return PrintValue::Scalar(b ? "true" : "false"); }
inline PrintValue ToPrintValue(double v) { return PrintValue::Scalar(FormatFloat(v)); }
inline PrintValue ToPrintValue(const Error& e) { return PrintValue::Scalar(e.Message()); }
template <typename Rep, typename Period>
PrintValue ToPrintValue(std::chrono::duration<Rep, Period> d) {
  return PrintValue::Scalar(
      FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
}
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
PrintValue ToPrintValue(T v) {
  return PrintValue::Scalar(std::to_string(v));
}
template <typename T>
PrintValue ToPrintValue(const std::vector<T>& v);
template <typename T>
PrintValue ToPrintValue(const std::optional<T>& v) {
  if (!v) return PrintValue::Scalar("<nil>");
  return ToPrintValue(*v);
}
template <typename T>
PrintValue ToPrintValue(const std::vector<T>& v) {
  std::vector<PrintValue> items;
  items.reserve(v.size());
  for (const auto& x : v) items.push_back(ToPrintValue(x));
  return PrintValue::List(std::move(items));
}

// Shorthands: FormatV(x) for anything ToPrintValue takes.
template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, PrintValue>)
std::string FormatV(const T& x) {
  return FormatV(ToPrintValue(x));
}
template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, PrintValue>)
std::string FormatPlusV(const T& x) {
  return FormatPlusV(ToPrintValue(x));
}

}  // namespace base

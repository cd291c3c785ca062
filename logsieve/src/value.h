// The handle through which evaluation passes record and literal values.
#pragma once

#include <cstring>
#include <memory>
#include <ostream>
#include <string_view>

#include "zeek_types.h"

namespace BroLogFilter::AST {

class CompiledRegex;

using Value = zeek::threading::Value;

inline bool toBoolean(const Value& v) {
  switch (v.type) {
    case zeek::TYPE_BOOL:
    case zeek::TYPE_INT:
    case zeek::TYPE_COUNT:
    case zeek::TYPE_PORT:
      return v.val.int_val != 0;
    case zeek::TYPE_DOUBLE:
    case zeek::TYPE_TIME:
    case zeek::TYPE_INTERVAL:
      return v.val.double_val != 0.0;
    case zeek::TYPE_STRING:
    case zeek::TYPE_ENUM:
    case zeek::TYPE_FUNC:
    case zeek::TYPE_FILE:
      return v.val.string_val.length != 0;
    case zeek::TYPE_ADDR:
    case zeek::TYPE_SUBNET:
      return true;
    case zeek::TYPE_TABLE:
    case zeek::TYPE_VECTOR:
      return v.val.set_val.size != 0;
    default:
      return false;
  }
}
const char* typeName(uint32_t tag);

// A library-made value with the ownership rules of literals and descriptors:
// releasing it frees its byte buffer or its element values and array.
std::shared_ptr<Value> makeOwnedValue(zeek::TypeTag type);
// Copies bytes into a new buffer of exactly `length` bytes (no NUL).
void setStringBytes(Value& v, const char* data, size_t length);

class pValue {
 public:
  const Value* value = nullptr;
  std::shared_ptr<const Value> owner;
  std::shared_ptr<const CompiledRegex> regex;

  pValue() = default;
  pValue(const Value* borrowed) : value(borrowed) {}  // NOLINT: borrowing is the common case
  explicit pValue(std::shared_ptr<const Value> v) : value(v.get()), owner(std::move(v)) {}
  pValue(std::shared_ptr<const Value> v, std::shared_ptr<const CompiledRegex> re)
      : value(v.get()), owner(std::move(v)), regex(std::move(re)) {}
  explicit pValue(bool b);

  // A handle that reads the same value and expression without taking part in
  // their ownership: for constants of an immutable tree that outlives the
  // evaluation, so that matching threads never touch shared reference counts.
  pValue borrow() const {
    pValue p(value);
    if (regex) p.regex = std::shared_ptr<const CompiledRegex>(std::shared_ptr<const CompiledRegex>(), regex.get());
    return p;
  }

  const Value& operator*() const { return *value; }
  const Value* operator->() const { return value; }
  operator const Value*() const { return value; }  // NOLINT
  explicit operator bool() const { return value != nullptr && toBoolean(*value); }

  bool isString() const;
  bool isSet() const { return value && value->type == zeek::TYPE_TABLE; }
  bool isVector() const { return value && value->type == zeek::TYPE_VECTOR; }
  bool isAddress() const { return value && value->type == zeek::TYPE_ADDR; }
  bool isSubnet() const { return value && value->type == zeek::TYPE_SUBNET; }
  bool isRegex() const { return regex.get() != nullptr; }

  const pValue& operator==(const pValue& other) const;
  const pValue& operator!=(const pValue& other) const;
  const pValue& operator<(const pValue& other) const;
  const pValue& operator<=(const pValue& other) const;
  const pValue& operator>(const pValue& other) const;
  const pValue& operator>=(const pValue& other) const;

  const pValue& SubStringOf(const pValue& other) const;
  const pValue& Matches(const pValue& other) const;
  const pValue& InSubnet(const pValue& other) const;
  const pValue& SearchIn(const pValue& other) const;
};

std::ostream& operator<<(std::ostream& os, const pValue& v);

const Value* createTRUE();
const Value* createFALSE();
const Value* createERROR();

extern const pValue TRUE;
extern const pValue FALSE;
extern const pValue ERROR;

namespace kinds {
inline bool isString(uint32_t t) {
  return t == zeek::TYPE_STRING || t == zeek::TYPE_ENUM || t == zeek::TYPE_FUNC || t == zeek::TYPE_FILE;
}
inline bool isFloat(uint32_t t) {
  return t == zeek::TYPE_DOUBLE || t == zeek::TYPE_TIME || t == zeek::TYPE_INTERVAL;
}
inline bool isArithmetic(uint32_t t) {
  return t == zeek::TYPE_INT || t == zeek::TYPE_COUNT || t == zeek::TYPE_PORT || isFloat(t);
}
}  // namespace kinds

// The kind two values are compared under (TYPE_ERROR when incomparable).
inline zeek::TypeTag compatType(const Value* a, const Value* b) {
  if (a == nullptr || b == nullptr) return zeek::TYPE_ERROR;
  uint32_t x = a->type, y = b->type;
  if (x == zeek::TYPE_BOOL || y == zeek::TYPE_BOOL) return zeek::TYPE_BOOL;
  if (kinds::isArithmetic(x) && kinds::isArithmetic(y)) {
    if (kinds::isFloat(x) || kinds::isFloat(y)) return zeek::TYPE_DOUBLE;
    if (x == zeek::TYPE_INT || y == zeek::TYPE_INT) return zeek::TYPE_INT;
    return zeek::TYPE_COUNT;
  }
  if (kinds::isString(x) && kinds::isString(y)) return zeek::TYPE_STRING;
  if (x == y && (x == zeek::TYPE_ADDR || x == zeek::TYPE_SUBNET || x == zeek::TYPE_TABLE || x == zeek::TYPE_VECTOR))
    return static_cast<zeek::TypeTag>(x);
  return zeek::TYPE_ERROR;
}
bool isEqualSubnet(const Value& a, const Value& b);

// Sets and vectors nested deeper than this in a compared value are refused:
// their equality recurses once per level on the caller's thread stack.
constexpr unsigned kMaxValueDepth = 1000;

// A set or vector whose element count is negative, or that counts elements
// but has no element array: no comparison reads it.
inline bool isMalformed(const Value& v) {
  if (v.type != zeek::TYPE_TABLE && v.type != zeek::TYPE_VECTOR) return false;
  return v.val.set_val.size < 0 || (v.val.set_val.size > 0 && v.val.set_val.vals == nullptr);
}

// The outcome of an equality test: a malformed or too deeply nested value
// anywhere inside either side is neither equal nor unequal.
enum class Equality { Unequal, Equal, Refused };

namespace detail {
// How a side reads under a numeric comparison kind: sides of other kinds
// read as 0.
inline int64_t readInt(const Value& v) {
  return (v.type == zeek::TYPE_BOOL || v.type == zeek::TYPE_INT || v.type == zeek::TYPE_COUNT ||
          v.type == zeek::TYPE_PORT)
             ? v.val.int_val
             : 0;
}
inline uint64_t readCount(const Value& v) {
  return (v.type == zeek::TYPE_COUNT || v.type == zeek::TYPE_PORT) ? v.val.uint_val : 0;
}
inline double readDouble(const Value& v) {
  switch (v.type) {
    case zeek::TYPE_BOOL:
    case zeek::TYPE_INT:
      return static_cast<double>(v.val.int_val);
    case zeek::TYPE_COUNT:
    case zeek::TYPE_PORT:
      return static_cast<double>(v.val.uint_val);
    case zeek::TYPE_DOUBLE:
    case zeek::TYPE_TIME:
    case zeek::TYPE_INTERVAL:
      return v.val.double_val;
    default:
      return 0.0;
  }
}
inline std::string_view bytesOf(const Value& v) {
  if (v.val.string_val.length <= 0 || v.val.string_val.data == nullptr) return {};
  return {v.val.string_val.data, static_cast<size_t>(v.val.string_val.length)};
}
}  // namespace detail

inline bool isEqualScalar(zeek::TypeTag kind, const Value& a, const Value& b) {
  switch (kind) {
    case zeek::TYPE_BOOL:
      return toBoolean(a) == toBoolean(b);
    case zeek::TYPE_INT:
      return detail::readInt(a) == detail::readInt(b);
    case zeek::TYPE_COUNT:
      return detail::readCount(a) == detail::readCount(b);
    case zeek::TYPE_DOUBLE:
      return detail::readDouble(a) == detail::readDouble(b);
    case zeek::TYPE_STRING:
      // Zeek strings may hold NUL bytes: every byte of both counts.
      return detail::bytesOf(a) == detail::bytesOf(b);
    case zeek::TYPE_ADDR: {
      const auto& x = a.val.addr_val;
      const auto& y = b.val.addr_val;
      if (x.family != y.family) return false;
      if (x.family == zeek::IPv4) return std::memcmp(&x.in.in4, &y.in.in4, 4) == 0;
      if (x.family == zeek::IPv6) return std::memcmp(&x.in.in6, &y.in.in6, 16) == 0;
      return false;
    }
    case zeek::TYPE_SUBNET:
      return isEqualSubnet(a, b);
    default:
      return false;
  }
}

}  // namespace BroLogFilter::AST

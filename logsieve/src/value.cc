#include "value.h"

#include "compiled_regex.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace BroLogFilter::AST {

using zeek::TypeTag;

namespace {

using kinds::isArithmetic;
using kinds::isFloat;
bool isStringKind(uint32_t t) { return kinds::isString(t); }
bool hasStringLayout(uint32_t t) { return isStringKind(t) || t == zeek::TYPE_PATTERN; }
bool isSetOrVector(uint32_t t) { return t == zeek::TYPE_TABLE || t == zeek::TYPE_VECTOR; }

using detail::bytesOf;
using detail::readCount;
using detail::readDouble;
using detail::readInt;

const uint8_t* addrBytes(const Value::addr_t& a) {
  return a.family == zeek::IPv6 ? reinterpret_cast<const uint8_t*>(&a.in.in6)
                                : reinterpret_cast<const uint8_t*>(&a.in.in4);
}

// Whether the first `bits` bits of two byte strings agree; `bits` must
// already be clamped to their width.
bool prefixEqual(const uint8_t* x, const uint8_t* y, int bits) {
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (x[i] != y[i]) return false;
  }
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xFF00u >> rest);
  return ((x[full] ^ y[full]) & mask) == 0;
}

bool maskedEqual(const Value::addr_t& a, const Value::addr_t& b, int bits) {
  return prefixEqual(addrBytes(a), addrBytes(b), bits);
}

void releaseValue(Value* v) {
  if (v == nullptr) return;
  if (v->present) {
    if (hasStringLayout(v->type)) {
      delete[] v->val.string_val.data;
    } else if (v->type == zeek::TYPE_TABLE || v->type == zeek::TYPE_VECTOR) {
      for (int64_t i = 0; i < v->val.set_val.size; ++i) releaseValue(v->val.set_val.vals[i]);
      delete[] v->val.set_val.vals;
    }
  }
  delete v;
}

const pValue& answer(bool b) { return b ? TRUE : FALSE; }

}  // namespace

std::shared_ptr<Value> makeOwnedValue(TypeTag type) {
  return std::shared_ptr<Value>(new Value(type, true), releaseValue);
}

void setStringBytes(Value& v, const char* data, size_t length) {
  char* buf = new char[length > 0 ? length : 1];
  if (length > 0) std::memcpy(buf, data, length);
  v.val.string_val.data = buf;
  v.val.string_val.length = static_cast<int>(length);
}

const char* typeName(uint32_t tag) {
  switch (tag) {
    case zeek::TYPE_BOOL: return "TYPE_BOOL";
    case zeek::TYPE_INT: return "TYPE_INT";
    case zeek::TYPE_COUNT: return "TYPE_COUNT";
    case zeek::TYPE_DOUBLE: return "TYPE_DOUBLE";
    case zeek::TYPE_TIME: return "TYPE_TIME";
    case zeek::TYPE_INTERVAL: return "TYPE_INTERVAL";
    case zeek::TYPE_STRING: return "TYPE_STRING";
    case zeek::TYPE_PATTERN: return "TYPE_PATTERN";
    case zeek::TYPE_ENUM: return "TYPE_ENUM";
    case zeek::TYPE_PORT: return "TYPE_PORT";
    case zeek::TYPE_ADDR: return "TYPE_ADDR";
    case zeek::TYPE_SUBNET: return "TYPE_SUBNET";
    case zeek::TYPE_TABLE: return "TYPE_TABLE";
    case zeek::TYPE_FUNC: return "TYPE_FUNC";
    case zeek::TYPE_FILE: return "TYPE_FILE";
    case zeek::TYPE_VECTOR: return "TYPE_VECTOR";
    case zeek::TYPE_ERROR: return "TYPE_ERROR";
    default: return "Unknown Type";
  }
}

const Value* createTRUE() {
  static const Value v = [] {
    Value x(zeek::TYPE_BOOL, true);
    x.val.int_val = 1;
    return x;
  }();
  return &v;
}
const Value* createFALSE() {
  static const Value v = [] {
    Value x(zeek::TYPE_BOOL, true);
    x.val.int_val = 0;
    return x;
  }();
  return &v;
}
const Value* createERROR() {
  static const Value v(zeek::TYPE_ERROR, true);
  return &v;
}

const pValue TRUE(createTRUE());
const pValue FALSE(createFALSE());
const pValue ERROR(createERROR());

pValue::pValue(bool b) : value(b ? createTRUE() : createFALSE()) {}

bool pValue::isString() const { return value && isStringKind(value->type); }

bool isEqualSubnet(const Value& a, const Value& b) {
  const auto& sa = a.val.subnet_val;
  const auto& sb = b.val.subnet_val;
  if (sa.prefix.family != sb.prefix.family) return false;
  if (sa.prefix.family != zeek::IPv4 && sa.prefix.family != zeek::IPv6) return false;
  int la = sa.length, lb = sb.length;
  if (sa.prefix.family == zeek::IPv4) {
    if (la > 95) la -= 96;
    if (lb > 95) lb -= 96;
  }
  if (la != lb) return false;
  // A length beyond the address width (only a corrupt record has one) masks
  // the whole address: the mask never reaches past it.
  return maskedEqual(sa.prefix, sb.prefix, std::min(la, sa.prefix.family == zeek::IPv6 ? 128 : 32));
}

namespace {

// The pairs of sets or vectors whose comparison has finished, within one
// comparison or one search. Values may share their parts (a vector that
// holds the same vector twice, level after level): each pair of parts is
// then compared once, not once for every path that leads to it.
class FinishedPairs {
 public:
  // `outermost`: whether the compared values themselves are kept too (a
  // search compares one value with every element, which may repeat).
  explicit FinishedPairs(bool outermost) : outermost_(outermost) {}

  struct Outcome {
    Equality result;  // Equal or Unequal; a refusal ends the whole comparison
    unsigned height;  // the levels of sets and vectors entered, the pair's own included
  };

  const Outcome* find(TypeTag kind, const Value& a, const Value& b) const {
    if (done_.empty()) return nullptr;
    auto it = done_.find(Key{&a, &b, kind});
    return it == done_.end() ? nullptr : &it->second;
  }
  // Only pairs that hold sets or vectors themselves are kept: comparing a
  // pair of flat ones again costs no more than its elements, and keeping
  // every such pair would allocate for each one a record brings.
  void add(TypeTag kind, const Value& a, const Value& b, unsigned depth, Outcome outcome) {
    if ((depth > 0 || outermost_) && outcome.height >= 2) done_.emplace(Key{&a, &b, kind}, outcome);
  }

 private:
  struct Key {
    const Value* a;
    const Value* b;
    TypeTag kind;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      uint64_t h = reinterpret_cast<uintptr_t>(k.a) * 0x9E3779B97F4A7C15ull;
      h ^= (reinterpret_cast<uintptr_t>(k.b) + k.kind) * 0xC2B2AE3D27D4EB4Full;
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  std::unordered_map<Key, Outcome, KeyHash> done_;
  bool outermost_;
};

Equality equal(TypeTag kind, const Value& a, const Value& b, unsigned depth, FinishedPairs& pairs,
               unsigned& height);

// The elements of two sets or vectors, pair by pair; `below` grows to the
// highest height among the pairs compared.
Equality equalElements(TypeTag kind, const Value& a, const Value& b, unsigned depth, FinishedPairs& pairs,
                       unsigned& below) {
  const auto& x = a.val.set_val;
  const auto& y = b.val.set_val;
  if (x.size != y.size) return Equality::Unequal;
  if (kind == zeek::TYPE_TABLE) {
    for (int64_t i = 0; i < x.size; ++i) {
      TypeTag k = compatType(x.vals[i], y.vals[i]);
      if (k == zeek::TYPE_ERROR) return Equality::Unequal;
      unsigned h = 0;
      Equality e = equal(k, *x.vals[i], *y.vals[i], depth + 1, pairs, h);
      below = std::max(below, h);
      if (e != Equality::Equal) return e;
    }
    return Equality::Equal;
  }
  if (x.size == 0) return Equality::Equal;
  TypeTag k = compatType(x.vals[0], y.vals[0]);
  if (k == zeek::TYPE_ERROR) return Equality::Unequal;
  for (int64_t i = 0; i < x.size; ++i) {
    if (x.vals[i] == nullptr || y.vals[i] == nullptr) return Equality::Unequal;
    unsigned h = 0;
    Equality e = equal(k, *x.vals[i], *y.vals[i], depth + 1, pairs, h);
    below = std::max(below, h);
    if (e != Equality::Equal) return e;
  }
  return Equality::Equal;
}

// Equality under the set and vector kinds; `depth` counts the sets and
// vectors already entered. A pair compared before has the same outcome at
// any depth that leaves room for the levels it entered, and is refused at
// any deeper one.
Equality equalCompound(TypeTag kind, const Value& a, const Value& b, unsigned depth, FinishedPairs& pairs,
                       unsigned& height) {
  if (isMalformed(a) || isMalformed(b) || depth >= kMaxValueDepth) return Equality::Refused;
  if (const FinishedPairs::Outcome* done = pairs.find(kind, a, b)) {
    if (depth + done->height > kMaxValueDepth) return Equality::Refused;
    height = done->height;
    return done->result;
  }
  unsigned below = 0;
  Equality result = equalElements(kind, a, b, depth, pairs, below);
  height = below + 1;
  if (result != Equality::Refused) pairs.add(kind, a, b, depth, {result, height});
  return result;
}

// Equality of two values under the kind they are compared under.
Equality equal(TypeTag kind, const Value& a, const Value& b, unsigned depth, FinishedPairs& pairs,
               unsigned& height) {
  height = 0;
  // A vector's elements are all compared under the kind of its first pair;
  // an element that lacks that kind's layout (a number in a vector that
  // begins with strings or sets) cannot be read under it.
  if (kind == zeek::TYPE_TABLE || kind == zeek::TYPE_VECTOR) {
    if (!isSetOrVector(a.type) || !isSetOrVector(b.type)) return Equality::Refused;
    return equalCompound(kind, a, b, depth, pairs, height);
  }
  if (kind == zeek::TYPE_STRING && (!hasStringLayout(a.type) || !hasStringLayout(b.type))) return Equality::Refused;
  // Under the boolean kind a set or vector counts by its element count,
  // which a malformed one does not have.
  if (kind == zeek::TYPE_BOOL && (isMalformed(a) || isMalformed(b))) return Equality::Refused;
  return isEqualScalar(kind, a, b) ? Equality::Equal : Equality::Unequal;
}

Equality equality(TypeTag kind, const Value& a, const Value& b, FinishedPairs& pairs) {
  unsigned height = 0;
  return equal(kind, a, b, 0, pairs, height);
}

}  // namespace

namespace {

enum class Order { LT, LE, GT, GE };

template <typename T>
bool ordered(Order o, T x, T y) {
  switch (o) {
    case Order::LT: return x < y;
    case Order::LE: return x <= y;
    case Order::GT: return x > y;
    case Order::GE: return x >= y;
  }
  return false;
}

const pValue& compareOrder(Order o, const pValue& a, const pValue& b) {
  TypeTag k = compatType(a.value, b.value);
  if (k != zeek::TYPE_ERROR && (isMalformed(*a) || isMalformed(*b))) return ERROR;
  switch (k) {
    case zeek::TYPE_ERROR:
      return ERROR;
    case zeek::TYPE_INT:
      return answer(ordered(o, readInt(*a), readInt(*b)));
    case zeek::TYPE_COUNT:
      return answer(ordered(o, readCount(*a), readCount(*b)));
    case zeek::TYPE_DOUBLE:
      return answer(ordered(o, readDouble(*a), readDouble(*b)));
    default:
      return FALSE;
  }
}

}  // namespace

namespace {

// A refused value is neither equal nor unequal to anything.
const pValue& equalityAnswer(const pValue& a, const pValue& b, bool wantEqual) {
  TypeTag k = compatType(a.value, b.value);
  if (k == zeek::TYPE_ERROR) return ERROR;
  FinishedPairs pairs(false);
  switch (equality(k, *a, *b, pairs)) {
    case Equality::Equal: return answer(wantEqual);
    case Equality::Unequal: return answer(!wantEqual);
    case Equality::Refused: break;
  }
  return ERROR;
}

}  // namespace

const pValue& pValue::operator==(const pValue& other) const { return equalityAnswer(*this, other, true); }
const pValue& pValue::operator!=(const pValue& other) const { return equalityAnswer(*this, other, false); }
const pValue& pValue::operator<(const pValue& other) const { return compareOrder(Order::LT, *this, other); }
const pValue& pValue::operator<=(const pValue& other) const { return compareOrder(Order::LE, *this, other); }
const pValue& pValue::operator>(const pValue& other) const { return compareOrder(Order::GT, *this, other); }
const pValue& pValue::operator>=(const pValue& other) const { return compareOrder(Order::GE, *this, other); }

const pValue& pValue::SubStringOf(const pValue& other) const {
  std::string_view needle = bytesOf(*value);
  std::string_view hay = bytesOf(*other.value);
  if (hay.empty()) return FALSE;
  return answer(hay.find(needle) != std::string_view::npos);
}

const pValue& pValue::Matches(const pValue& other) const {
  if (!regex) return FALSE;
  return answer(regex->PartialMatch(bytesOf(*other.value)));
}

const pValue& pValue::InSubnet(const pValue& other) const {
  const auto& addr = value->val.addr_val;
  const auto& net = other.value->val.subnet_val;
  if (addr.family != net.prefix.family) return ERROR;
  if (addr.family == zeek::IPv6) return answer(maskedEqual(addr, net.prefix, std::min<int>(net.length, 128)));
  if (addr.family != zeek::IPv4) return ERROR;
  // Compared as IPv4-mapped IPv6 addresses: their first 96 bits always
  // agree, so only the prefix bits beyond them decide.
  int bits = net.length < 33 ? net.length + 96 : net.length;
  bits = std::clamp(bits, 96, 128) - 96;
  return answer(maskedEqual(addr, net.prefix, bits));
}

// The search stops at the first element that answers: a refused element
// makes the whole search refused (ERROR) unless a match came before it.
const pValue& pValue::SearchIn(const pValue& other) const {
  const Value& c = *other.value;
  if (c.type != zeek::TYPE_TABLE && c.type != zeek::TYPE_VECTOR) return ERROR;
  if (isMalformed(c) || isMalformed(*value)) return ERROR;
  FinishedPairs pairs(true);
  if (c.type == zeek::TYPE_TABLE) {
    for (int64_t i = 0; i < c.val.set_val.size; ++i) {
      const Value* e = c.val.set_val.vals[i];
      if (e == nullptr) continue;
      TypeTag k = compatType(value, e);
      if (k != zeek::TYPE_ERROR) {
        switch (equality(k, *value, *e, pairs)) {
          case Equality::Equal: return TRUE;
          case Equality::Refused: return ERROR;
          case Equality::Unequal: break;
        }
      } else if (value->type == zeek::TYPE_ADDR && e->type == zeek::TYPE_SUBNET) {
        if (&InSubnet(pValue(e)) == &TRUE) return TRUE;
      }
    }
    return FALSE;
  }
  const auto& vec = c.val.vector_val;
  if (vec.size == 0) return FALSE;
  TypeTag k = compatType(value, vec.vals[0]);
  if (k == zeek::TYPE_ERROR) return ERROR;
  for (int64_t i = 0; i < vec.size; ++i) {
    if (vec.vals[i] == nullptr) continue;
    switch (equality(k, *value, *vec.vals[i], pairs)) {
      case Equality::Equal: return TRUE;
      case Equality::Refused: return ERROR;
      case Equality::Unequal: break;
    }
  }
  return FALSE;
}

std::ostream& operator<<(std::ostream& os, const pValue& p) {
  if (p.value == nullptr) return os << "(nullptr)";
  const Value& v = *p.value;
  os << "{type: " << typeName(v.type) << ", val: ";
  switch (v.type) {
    case zeek::TYPE_BOOL:
    case zeek::TYPE_INT:
      os << v.val.int_val;
      break;
    case zeek::TYPE_COUNT:
    case zeek::TYPE_PORT:
      os << v.val.uint_val;
      break;
    case zeek::TYPE_DOUBLE:
    case zeek::TYPE_TIME:
    case zeek::TYPE_INTERVAL:
      os << v.val.double_val;
      break;
    case zeek::TYPE_STRING:
    case zeek::TYPE_PATTERN:
    case zeek::TYPE_ENUM:
    case zeek::TYPE_FUNC:
    case zeek::TYPE_FILE:
      os << bytesOf(v);
      break;
    case zeek::TYPE_ADDR:
    case zeek::TYPE_SUBNET: {
      const auto& a = v.type == zeek::TYPE_ADDR ? v.val.addr_val : v.val.subnet_val.prefix;
      char text[INET6_ADDRSTRLEN];
      int af = a.family == zeek::IPv4 ? AF_INET : a.family == zeek::IPv6 ? AF_INET6 : -1;
      if (af < 0 || inet_ntop(af, &a.in, text, sizeof text) == nullptr)
        os << "Invalid Address";
      else
        os << text;
      if (v.type == zeek::TYPE_SUBNET) os << "/" << static_cast<unsigned>(v.val.subnet_val.length);
      break;
    }
    case zeek::TYPE_TABLE:
    case zeek::TYPE_VECTOR:
      os << "[" << v.val.set_val.size << " elements]";
      break;
    case zeek::TYPE_ERROR:
      os << "N/A";
      break;
    default:
      os << "Unsupported Type";
  }
  return os << "}";
}

}  // namespace BroLogFilter::AST

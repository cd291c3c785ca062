// Zeek-layout values built by hand, as a log writer hands them over.
#pragma once

#include <arpa/inet.h>

#include <deque>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "zeek_types.h"

namespace logsieve_test {

using zeek::threading::Value;

// Owns every value and byte string it makes, for the length of a test.
class Values {
 public:
  Value* make(zeek::TypeTag t, bool present = true) { return &values_.emplace_back(t, present); }

  Value* boolean(bool b) { return integral(zeek::TYPE_BOOL, b ? 1 : 0); }
  Value* integer(int64_t i) { return integral(zeek::TYPE_INT, i); }
  Value* count(uint64_t c) { return unsignedValue(zeek::TYPE_COUNT, c); }
  Value* port(uint64_t p) {
    Value* v = unsignedValue(zeek::TYPE_PORT, p);
    v->val.port_val.proto = 6;
    return v;
  }
  Value* real(double d, zeek::TypeTag t = zeek::TYPE_DOUBLE) {
    Value* v = make(t);
    v->val.double_val = d;
    return v;
  }
  Value* text(const std::string& bytes, zeek::TypeTag t = zeek::TYPE_STRING) {
    std::string& s = strings_.emplace_back(bytes);
    Value* v = make(t);
    v->val.string_val.data = s.data();
    v->val.string_val.length = static_cast<int>(s.size());
    return v;
  }
  Value* addr(const char* text) {
    Value* v = make(zeek::TYPE_ADDR);
    v->val.addr_val = parse(text);
    return v;
  }
  Value* subnet(const char* prefix, unsigned length) {
    Value* v = make(zeek::TYPE_SUBNET);
    v->val.subnet_val.prefix = parse(prefix);
    v->val.subnet_val.length = static_cast<uint8_t>(length);
    return v;
  }
  Value* set(std::initializer_list<Value*> elements, zeek::TypeTag t = zeek::TYPE_TABLE) {
    auto& array = arrays_.emplace_back(elements);
    Value* v = make(t);
    v->val.set_val.size = static_cast<int64_t>(array.size());
    v->val.set_val.vals = array.empty() ? nullptr : &array[0];
    return v;
  }
  Value* vector(std::initializer_list<Value*> elements) { return set(elements, zeek::TYPE_VECTOR); }
  // A vector that holds one element `count` times.
  Value* repeated(size_t count, Value* element) {
    auto& array = arrays_.emplace_back(count, element);
    Value* v = make(zeek::TYPE_VECTOR);
    v->val.vector_val.size = static_cast<int64_t>(array.size());
    v->val.vector_val.vals = array.empty() ? nullptr : &array[0];
    return v;
  }
  // A set or vector with the given element count and no element array.
  Value* withoutElements(int64_t count, zeek::TypeTag t = zeek::TYPE_VECTOR) {
    Value* v = make(t);
    v->val.set_val.size = count;
    v->val.set_val.vals = nullptr;
    return v;
  }
  // `leaf` inside `levels` one-element sets.
  Value* nested(int levels, Value* leaf) {
    for (int i = 0; i < levels; ++i) leaf = set({leaf});
    return leaf;
  }
  // `leaf` inside `levels` vectors, each holding the one below it twice: a
  // value of `levels` + 1 parts with 2^levels paths to its leaf.
  Value* doubled(int levels, Value* leaf) {
    for (int i = 0; i < levels; ++i) leaf = vector({leaf, leaf});
    return leaf;
  }
  Value* absent(zeek::TypeTag t) { return make(t, false); }

 private:
  Value* integral(zeek::TypeTag t, int64_t i) {
    Value* v = make(t);
    v->val.int_val = i;
    return v;
  }
  Value* unsignedValue(zeek::TypeTag t, uint64_t u) {
    Value* v = make(t);
    v->val.uint_val = u;
    return v;
  }
  static Value::addr_t parse(const char* text) {
    Value::addr_t a{};
    if (inet_pton(AF_INET, text, &a.in.in4) == 1) {
      a.family = zeek::IPv4;
    } else if (inet_pton(AF_INET6, text, &a.in.in6) == 1) {
      a.family = zeek::IPv6;
    } else {
      throw std::invalid_argument(text);
    }
    return a;
  }

  std::deque<Value> values_;
  std::deque<std::string> strings_;
  std::deque<std::vector<Value*>> arrays_;
};

// Sets nested `levels` deep around the integer 1, in two flat arrays: a
// million levels take little memory and no recursion to build or free.
class DeepSet {
 public:
  explicit DeepSet(size_t levels) : chain_(levels + 1), links_(levels) {
    for (size_t i = 0; i < levels; ++i) {
      chain_[i] = Value(zeek::TYPE_TABLE);
      links_[i] = &chain_[i + 1];
      chain_[i].val.set_val.size = 1;
      chain_[i].val.set_val.vals = &links_[i];
    }
    chain_[levels] = Value(zeek::TYPE_INT);
    chain_[levels].val.int_val = 1;
  }
  Value* top() { return &chain_[0]; }

 private:
  std::vector<Value> chain_;
  std::vector<Value*> links_;
};

}  // namespace logsieve_test

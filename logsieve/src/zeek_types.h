// The log writer's own record structures. Callers hand us Zeek's field
// descriptors and values unchanged, so these must keep Zeek's member order,
// natural alignment and type-tag numbering exactly; the asserts below pin the
// layout of the 64-bit targets we run on.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace zeek {

// The numbering has gaps, such as 14 to 17 and 19 to 22. The fixed 32-bit base lets a tag hold an
// unlisted number, so a switch over tags needs a default branch.
enum TypeTag : uint32_t {
  TYPE_VOID = 0,
  TYPE_BOOL = 1,
  TYPE_INT = 2,
  TYPE_COUNT = 3,
  TYPE_DOUBLE = 4,
  TYPE_TIME = 5,
  TYPE_INTERVAL = 6,
  TYPE_STRING = 7,
  TYPE_PATTERN = 8,
  TYPE_ENUM = 9,
  TYPE_PORT = 10,
  TYPE_ADDR = 11,
  TYPE_SUBNET = 12,
  TYPE_ANY = 13,
  TYPE_TABLE = 14,
  TYPE_FUNC = 17,
  TYPE_FILE = 18,
  TYPE_VECTOR = 19,
  TYPE_ERROR = 22,
};

enum IPFamily : uint32_t { IPv4 = 0, IPv6 = 1 };

namespace threading {

struct Value {
  // An entry of vals may be null, so readers check each pointer before following it. The signed
  // size lets isMalformed spot a negative count.
  struct set_t {
    int64_t size;
    Value** vals;
  };
  using vec_t = set_t;

  // The port number sits at offset 0, where uint_val also lies, which is how readCount gets a port
  // without naming port_val.
  struct port_t {
    uint64_t port;
    uint32_t proto;
  };

  // family decides which member of the union is read; in4 fills only the first 4 of its 16 bytes.
  struct addr_t {
    IPFamily family;
    union {
      struct in_addr in4;
      struct in6_addr in6;
    } in;
  };

  struct subnet_t {
    addr_t prefix;
    // An IPv4 prefix may be counted from 0 or from 96: isEqualSubnet takes 96 off lengths above
    // 95, so 120 and 24 both mean 24 bits.
    uint8_t length;
  };

  TypeTag type;
  TypeTag subtype;
  bool present;

  // Nothing here records which member is in use; only the type tag of the enclosing Value tells.
  union _val {
    int64_t int_val;
    uint64_t uint_val;
    port_t port_val;
    double double_val;
    set_t set_val;
    vec_t vector_val;
    addr_t addr_val;
    subnet_t subnet_val;
    struct {
      char* data;
      int length;
    } string_val;
  } val;

  // There is no destructor, and copies share their pointers, so buffers and elements must be freed
  // separately, as makeOwnedValue arranges with its deleter.
  explicit Value(TypeTag arg_type = TYPE_ERROR, bool arg_present = true)
      : type(arg_type), subtype(TYPE_VOID), present(arg_present), val{} {}
};

struct Field {
  const char* name;
  const char* secondary;
  TypeTag type;
  TypeTag subtype;
  bool optional;
};

static_assert(sizeof(TypeTag) == 4);
static_assert(sizeof(IPFamily) == 4);
static_assert(sizeof(void*) == 8, "the asserted layout is that of 64-bit Zeek builds");

static_assert(offsetof(Value, type) == 0);
static_assert(offsetof(Value, subtype) == 4);
static_assert(offsetof(Value, present) == 8);
static_assert(offsetof(Value, val) == 16);
static_assert(sizeof(Value::_val) == 24);
static_assert(sizeof(Value) == 40);
static_assert(alignof(Value) == 8);
static_assert(offsetof(Value::_val, string_val.data) == 0);
static_assert(offsetof(Value::_val, string_val.length) == 8);
static_assert(offsetof(Value::set_t, size) == 0);
static_assert(offsetof(Value::set_t, vals) == 8);
static_assert(sizeof(Value::port_t) == 16);
static_assert(offsetof(Value::addr_t, family) == 0);
static_assert(offsetof(Value::addr_t, in) == 4);
static_assert(sizeof(Value::addr_t) == 20);
static_assert(offsetof(Value::subnet_t, prefix) == 0);
// The length byte follows the 20-byte prefix directly; 21 bytes then round up to 24, which makes
// this the member that sets the union's size.
static_assert(offsetof(Value::subnet_t, length) == 20);
static_assert(sizeof(Value::subnet_t) == 24);

static_assert(offsetof(Field, name) == 0);
static_assert(offsetof(Field, secondary) == 8);
static_assert(offsetof(Field, type) == 16);
static_assert(offsetof(Field, subtype) == 20);
static_assert(offsetof(Field, optional) == 24);
static_assert(sizeof(Field) == 32);

}  // namespace threading
}  // namespace zeek

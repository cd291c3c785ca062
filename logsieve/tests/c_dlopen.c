/* A log writer's view of the library: C only, loaded with dlopen, records
 * built by hand in Zeek's log-writer layout. Usage: c_dlopen LIBRARY */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Only for its constants and to show it is plain C; the functions are
 * reached through dlsym. */
#include "logsieve/logsieve.h"

/* The program includes no Zeek header, so the tags are written out as numbers. They must agree
   with what the library expects in the type and subtype fields; a wrong number would make it read
   the wrong union member. */
enum { TYPE_BOOL = 1, TYPE_INT = 2, TYPE_COUNT = 3, TYPE_TIME = 5, TYPE_STRING = 7, TYPE_ENUM = 9,
       TYPE_PORT = 10, TYPE_ADDR = 11, TYPE_SUBNET = 12, TYPE_TABLE = 14, TYPE_VECTOR = 19 };

/* The family picks the union member that holds the address. The initializers below zero the union
   first, then inet_pton fills in4 with four bytes in network order. */
struct zeek_addr {
  uint32_t family; /* 0 IPv4, 1 IPv6 */
  union {
    struct in_addr in4;
    struct in6_addr in6;
  } in;
};

/* The type field tells the reader which union member is valid, and nothing checks that the two
   agree. Member order and widths are part of the binary interface: the library is compiled
   separately and receives bare pointers, so a reordered or resized member would shift the offsets
   it reads. */
struct zeek_value {
  uint32_t type;
  uint32_t subtype;
  bool present;
  union {
    int64_t int_val;
    uint64_t uint_val;
    struct { uint64_t port; uint32_t proto; } port_val;
    double double_val;
    /* The size counts the entries of vals, which is an array of pointers to elements rather than
       an array of elements. */
    struct { int64_t size; struct zeek_value** vals; } set_val;
    struct zeek_addr addr_val;
    struct { struct zeek_addr prefix; uint8_t length; } subnet_val;
    /* The text is delimited by length, so it needs no terminator: proto passes 3 for the letters
       of tcp. */
    struct { char* data; int length; } string_val;
  } val;
};

struct zeek_field {
  const char* name;
  const char* secondary_name;
  uint32_t type;
  uint32_t subtype;
  bool optional;
};

/* dlsym returns an untyped pointer, so the compiler cannot compare these signatures with the
   library's own. A change to an exported function has to be repeated here by hand. */
typedef void* (*compile_fn)(const char*, char*);
typedef void (*free_fn)(void*);
typedef void* (*record_init_fn)(const char*, int32_t, const struct zeek_field* const*, char*);
typedef int (*match_fn)(const void*, const void*, const struct zeek_value* const*);
typedef int (*match_dbg_fn)(const void*, const void*, const struct zeek_value* const*, const char*);
typedef uint8_t (*mapping_fn)(const char*);

static int failures = 0;

/* A failed check is counted and the run goes on, so one run can report several failures. The
   do/while wrapper makes the macro a single statement that takes a semicolon. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* A missing symbol is counted instead of ending the program, so one run names all the missing
   ones. The caller must look at failures before using the result, which may be null. */
static void* need(void* lib, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == NULL) {
    fprintf(stderr, "missing symbol %s\n", name);
    ++failures;
  }
  return sym;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW resolves the library's undefined functions here, so an unresolved one fails the load
     and not a later call. RTLD_LOCAL keeps its symbols out of the global scope, which is why
     lookups go through the handle. */
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  compile_fn compile = (compile_fn)need(lib, "qm_filter_compile");
  compile_fn compile_dbg = (compile_fn)need(lib, "qm_filter_compile_dbg");
  free_fn filter_free = (free_fn)need(lib, "qm_filter_free");
  record_init_fn record_init = (record_init_fn)need(lib, "qm_record_init");
  match_fn match = (match_fn)need(lib, "qm_record_match");
  match_dbg_fn match_dbg = (match_dbg_fn)need(lib, "qm_record_match_dbg");
  free_fn record_free = (free_fn)need(lib, "qm_record_free");
  mapping_fn mapping = (mapping_fn)need(lib, "qm_filter_exporter_mapping");
  /* Stops before a null function pointer can be called. */
  if (failures) return 1;
  /* The machinery behind the interface stays hidden. */
  CHECK(dlsym(lib, "_ZN12BroLogFilter6Driver5ParseEPKc") == NULL);
  /* yylex is the default name of a flex scanner; exported, it could clash with another scanner in
     the host process. */
  CHECK(dlsym(lib, "yylex") == NULL);

  /* A conn record: ts, uid, id.orig_h, id.resp_p, proto, service (absent),
   * orig_bytes, tunnel_parents (set), net (subnet with Zeek's mapped length). */
  static char uid[] = "CHhAvVGS1DHFjwGM9";
  static char tcp[] = "tcp";
  static char parent[] = "Cparent";
  struct zeek_value ts = {TYPE_TIME, 0, true, {.double_val = 1700000000.25}};
  struct zeek_value v_uid = {TYPE_STRING, 0, true, {.string_val = {uid, (int)strlen(uid)}}};
  struct zeek_value orig_h = {TYPE_ADDR, 0, true, {.addr_val = {0, {{0}}}}};
  inet_pton(AF_INET, "192.168.7.9", &orig_h.val.addr_val.in.in4);
  struct zeek_value resp_p = {TYPE_PORT, 0, true, {.port_val = {443, 6}}};
  struct zeek_value proto = {TYPE_ENUM, 0, true, {.string_val = {tcp, 3}}};
  /* With present false the zero is a mere placeholder. The filter "service is null" relies on the
     flag. */
  struct zeek_value service = {TYPE_STRING, 0, false, {.int_val = 0}};
  struct zeek_value orig_bytes = {TYPE_COUNT, 0, true, {.uint_val = 1234}};
  struct zeek_value parent_v = {TYPE_STRING, 0, true, {.string_val = {parent, (int)strlen(parent)}}};
  struct zeek_value* parents[] = {&parent_v};
  struct zeek_value tunnel = {TYPE_TABLE, TYPE_STRING, true, {.set_val = {1, parents}}};
  struct zeek_value net = {TYPE_SUBNET, 0, true, {.subnet_val = {{0, {{0}}}, 96 + 16}}};
  inet_pton(AF_INET, "192.168.0.0", &net.val.subnet_val.prefix.in.in4);
  /* Values carry no names: position ties them to the fields array, so both lists need the same
     order and the same nine entries. */
  const struct zeek_value* values[] = {&ts, &v_uid, &orig_h, &resp_p, &proto, &service, &orig_bytes, &tunnel, &net};

  struct zeek_field fields[] = {
      {"ts", NULL, TYPE_TIME, 0, false},          {"uid", NULL, TYPE_STRING, 0, false},
      {"id.orig_h", NULL, TYPE_ADDR, 0, false},   {"id.resp_p", NULL, TYPE_PORT, 0, false},
      {"proto", NULL, TYPE_ENUM, 0, false},       {"service", NULL, TYPE_STRING, 0, true},
      {"orig_bytes", NULL, TYPE_COUNT, 0, true},  {"tunnel_parents", NULL, TYPE_TABLE, TYPE_STRING, true},
      {"net", "subnet", TYPE_SUBNET, 0, true},
  };
  const struct zeek_field* field_ptrs[9];
  for (int i = 0; i < 9; ++i) field_ptrs[i] = &fields[i];

  char error[QM_ERROR_BUFFER_SIZE];
  void* record = record_init("conn", 9, field_ptrs, error);
  CHECK(record != NULL);

  /* The timestamp 1700000000.25 is 2023-11-14T22:13:20.25Z, just over a second after the literal
     in the ts row. $log is compared with the name given to record_init. */
  static const struct {
    const char* filter;
    int expected;
  } cases[] = {
      {"id.orig_h in 192.168.0.0/16 and id.resp_p in [443, 8443]", 1},
      {"id.orig_h in net", 1},
      {"net = 192.168.0.0/16", 1},
      {"proto = \"tcp\" and uid ~ /^C[[:alnum:]]+$/", 1},
      {"service is null and orig_bytes > 1000", 1},
      {"\"Cparent\" in tunnel_parents", 1},
      {"$log = \"conn\" and ts > 2023-11-14T22:13:19Z", 1},
      {"proto = \"udp\" or service = \"dns\"", 0},
      {"not uid ~ /^C/", 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    void* f = compile(cases[i].filter, error);
    /* Without a filter there is nothing to match or free, so the failure is counted and the next
       case runs. */
    if (f == NULL) {
      fprintf(stderr, "compile '%s': %s\n", cases[i].filter, error);
      ++failures;
      continue;
    }
    int got = match(f, record, values);
    if (got != cases[i].expected) {
      fprintf(stderr, "'%s' gave %d, expected %d\n", cases[i].filter, got, cases[i].expected);
      ++failures;
    }
    filter_free(f);
  }

  /* Filling the buffer with X exposes bytes that compile leaves untouched. The expected message
     has 37 characters, so zeros at 200 and 255 show that the space after it is cleared too. */
  memset(error, 'X', sizeof error);
  CHECK(compile("uid ==", error) == NULL);
  CHECK(strcmp(error, "Error parsing 'uid ==' [syntax error]") == 0);
  CHECK(error[255] == '\0' && error[200] == '\0');

  void* traced = compile_dbg("true", error);
  CHECK(traced != NULL);
  CHECK(match_dbg(traced, record, values, "c-test:") == 1);
  /* A null record or a null filter must count as no match. */
  CHECK(match(traced, NULL, values) == 0);
  CHECK(match(NULL, record, values) == 0);
  filter_free(traced);
  filter_free(NULL);
  record_free(record);
  record_free(NULL);

  CHECK(mapping("json") == 'J');
  CHECK(mapping("defender_hec") == 'C');
  /* Name lookup is case-sensitive, and an unknown name yields 0. */
  CHECK(mapping("JSON") == 0);

  /* The library stays loaded: RE2, which it loads, keeps a few objects for
   * the life of the process, and unloading it would make them look leaked. */
  (void)lib;
  if (failures) {
    fprintf(stderr, "%d failures\n", failures);
    return 1;
  }
  printf("ok\n");
  return 0;
}

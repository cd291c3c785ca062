// libFuzzer target: any text either compiles into a filter that can be
// matched, or fails with a message. Sanitizers catch crashes and leaks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logsieve/logsieve.h"
#include "test_values.h"

namespace {

struct Record {
  logsieve_test::Values v;
  zeek::threading::Field fields[4] = {
      {"x", nullptr, zeek::TYPE_STRING, zeek::TYPE_VOID, false},
      {"y", nullptr, zeek::TYPE_ADDR, zeek::TYPE_VOID, false},
      {"z", nullptr, zeek::TYPE_COUNT, zeek::TYPE_VOID, false},
      {"s", nullptr, zeek::TYPE_TABLE, zeek::TYPE_VOID, false},
  };
  const zeek::threading::Value* values[4];
  qm_record* record = nullptr;

  Record() {
    values[0] = v.text("abc");
    values[1] = v.addr("10.1.2.3");
    values[2] = v.count(7);
    // The set mixes element types, so a search for an address, a number or a string can find a
    // match in it. The subnet length 104 is 96 + 8.
    values[3] = v.set({v.subnet("10.0.0.0", 104), v.integer(7), v.text("abc")});
    const zeek::threading::Field* ptrs[] = {&fields[0], &fields[1], &fields[2], &fields[3]};
    char error[QM_ERROR_BUFFER_SIZE];
    record = qm_record_init("conn", 4, ptrs, error);
    if (record == nullptr) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and shared by later ones, so a run compiles and matches without
  // rebuilding the record.
  static Record r;
  // The copy adds the terminating NUL that the input lacks. An input with a NUL inside is compiled
  // up to that byte.
  std::string text(reinterpret_cast<const char*>(data), size);
  char error[QM_ERROR_BUFFER_SIZE];
  std::memset(error, 0, sizeof error);
  qm_filter* f = qm_filter_compile(text.c_str(), error);
  if (f == nullptr) {
    // Depends on the memset above: a first byte still zero means that nothing was written.
    if (error[0] == '\0') {
      std::fprintf(stderr, "compile failed without a message\n");
      std::abort();
    }
    return 0;
  }
  int a = qm_record_match(f, r.record, r.values);
  // The second match sends the same filter down the path where the fields are missing.
  int b = qm_record_match(f, r.record, nullptr);
  if ((a != 0 && a != 1) || (b != 0 && b != 1)) std::abort();
  qm_filter_free(f);
  return 0;
}

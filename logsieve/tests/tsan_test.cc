// Many threads matching one filter against one descriptor, and compiling
// side by side; built with ThreadSanitizer, which fails the run on a race.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logsieve/logsieve.h"
#include "test_values.h"

namespace {

using logsieve_test::Values;
using zeek::threading::Field;
using zeek::threading::Value;

constexpr int kThreads = 8;
constexpr int kRecordsPerThread = 20000;

}  // namespace

int main() {
  // Owns the values both rows point to, so it has to outlive the worker threads, which are joined
  // before main returns.
  Values v;
  std::vector<Field> fields = {
      {"id.orig_h", nullptr, zeek::TYPE_ADDR, zeek::TYPE_VOID, false},
      {"proto", nullptr, zeek::TYPE_ENUM, zeek::TYPE_VOID, false},
      {"uid", nullptr, zeek::TYPE_STRING, zeek::TYPE_VOID, false},
      {"id.resp_p", nullptr, zeek::TYPE_PORT, zeek::TYPE_VOID, false},
      {"tags", nullptr, zeek::TYPE_TABLE, zeek::TYPE_STRING, true},
  };
  const Field* fieldPtrs[] = {&fields[0], &fields[1], &fields[2], &fields[3], &fields[4]};
  const Value* matching[] = {v.addr("10.1.2.3"), v.text("tcp", zeek::TYPE_ENUM), v.text("CabcXYZ"), v.port(443),
                             v.set({v.text("x"), v.text("y")})};
  // Differs from the matching row in two places: "Dabc" does not start with c in either case, and
  // the empty set holds no "x". Address, protocol and port still pass.
  const Value* failing[] = {v.addr("10.1.2.3"), v.text("tcp", zeek::TYPE_ENUM), v.text("Dabc"), v.port(443),
                            v.set({})};

  char error[QM_ERROR_BUFFER_SIZE];
  // The count, the field pointers and both value rows go by position, so a new field needs an
  // entry in each.
  qm_record* record = qm_record_init("conn", 5, fieldPtrs, error);
  // A list holding a field builds its set per match; the rest shares constants.
  qm_filter* filter = qm_filter_compile(
      "id.orig_h in 10.0.0.0/8 and proto = \"tcp\" and uid ~ /^c[a-z]+/i and id.resp_p in [uid, 22, 443] "
      "and \"x\" in tags and $log = \"conn\" and not uid in [\"D\", \"E\"]",
      error);
  if (record == nullptr || filter == nullptr) {
    std::fprintf(stderr, "setup failed: %s\n", error);
    return 1;
  }

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; everything else is shared by
    // reference until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecordsPerThread; ++i) {
        // Even threads start with the matching row and odd ones with the failing row, so both
        // outcomes mix across threads.
        bool shouldMatch = (i + t) % 2 == 0;
        int got = qm_record_match(filter, record, shouldMatch ? matching : failing);
        if (got != (shouldMatch ? 1 : 0)) ++wrong;
      }
    });
  }
  // Compilations run beside the matching threads and beside each other.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        char err[QM_ERROR_BUFFER_SIZE];
        // With t = 2 and i = 7 this gives the offset +02:00 and the pattern /a7/i. The single
        // digit after +0 limits t to 9.
        std::string text = "ts > 2024-01-15T10:30:00+0" + std::to_string(t) + ":00 and x ~ /a" +
                           std::to_string(i) + "/i and y in 10.0.0.0/8";
        qm_filter* f = qm_filter_compile(text.c_str(), err);
        if (f == nullptr) ++wrong;
        qm_filter_free(f);
        if (qm_filter_compile("x = \"unterminated", err) != nullptr || std::strstr(err, "unterminated") == nullptr)
          ++wrong;
      }
    });
  }
  // Joining comes before the frees because the matching threads use filter and record until they
  // end.
  for (auto& th : threads) th.join();

  qm_filter_free(filter);
  qm_record_free(record);
  if (wrong != 0) {
    std::fprintf(stderr, "%d wrong answers\n", wrong.load());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

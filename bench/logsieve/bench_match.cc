// qm_record_match on a conn-log-like record of 20 fields, beside a
// hand-written predicate for the same 5-clause expression on the same record.
// Reports ns per match, allocations per match, and throughput for 1 to 8
// threads.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "logsieve/logsieve.h"
#include "test_values.h"

namespace {
// Counts the heap allocations a filter match makes while timing it. The global operator new is
// replaced to bump a per-thread counter, and runFilter takes the difference across its timing
// loop, so a thread sees only its own allocations. The threads share one record, built on first
// use, and one compiled filter per benchmark. The record is built so that every expression here
// holds for it, and a run that counts a different number of matches is marked as an error.
thread_local uint64_t allocations = 0;
}

// A zero-byte request becomes one byte, since malloc(0) may return null and would then be thrown
// as bad_alloc.
void* operator new(size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using logsieve_test::Values;
using zeek::threading::Field;
using zeek::threading::Value;

struct Conn {
  Values v;
  std::vector<Field> fields;
  std::vector<const Value*> values;
  qm_record* record = nullptr;

  // Appends to both vectors, so that values[i] is the value of fields[i]. The field takes its type
  // from the value, which keeps the two in step.
  void add(const char* name, Value* value) {
    fields.push_back(Field{name, nullptr, static_cast<zeek::TypeTag>(value->type), zeek::TYPE_VOID, true});
    values.push_back(value);
  }

  // The order of these calls fixes the positions HandWritten reads: 2 is id.orig_h, 5 id.resp_p, 6
  // proto, 11 conn_state and 15 history. Insert new fields at the end or update those indexes.
  Conn() {
    add("ts", v.real(1700000000.123, zeek::TYPE_TIME));
    add("uid", v.text("CHhAvVGS1DHFjwGM9"));
    add("id.orig_h", v.addr("10.20.30.40"));
    add("id.orig_p", v.port(51234));
    add("id.resp_h", v.addr("192.168.1.10"));
    add("id.resp_p", v.port(443));
    add("proto", v.text("tcp", zeek::TYPE_ENUM));
    add("service", v.text("ssl"));
    add("duration", v.real(12.5, zeek::TYPE_INTERVAL));
    add("orig_bytes", v.count(5120));
    add("resp_bytes", v.count(102400));
    add("conn_state", v.text("SF"));
    add("local_orig", v.boolean(true));
    add("local_resp", v.boolean(true));
    add("missed_bytes", v.count(0));
    add("history", v.text("ShADadFf"));
    add("orig_pkts", v.count(20));
    add("orig_ip_bytes", v.count(6160));
    add("resp_pkts", v.count(80));
    add("resp_ip_bytes", v.count(105600));
    // Pointers are taken only after the last add, because a push_back that grows the vector moves
    // the fields.
    std::vector<const Field*> ptrs;
    for (auto& f : fields) ptrs.push_back(&f);
    char error[QM_ERROR_BUFFER_SIZE];
    record = qm_record_init("conn", static_cast<int32_t>(ptrs.size()), ptrs.data(), error);
    if (record == nullptr) std::abort();
  }
  ~Conn() { qm_record_free(record); }
};

Conn& conn() {
  static Conn c;
  return c;
}

const char* const kFilter1 = "id.orig_h in 10.0.0.0/8";
const char* const kFilter5 =
    "id.orig_h in 10.0.0.0/8 and proto = \"tcp\" and history ~ /^ShAD/ and id.resp_p in [22, 80, 443] "
    "and conn_state = \"SF\"";
// Every clause must hold for the record: 102400 passes resp_bytes >= 100000, 12.5 s is under 1m,
// and 20 is in the orig_pkts list.
const char* const kFilter20 =
    "id.orig_h in 10.0.0.0/8 and proto = \"tcp\" and history ~ /^ShAD/ and id.resp_p in [22, 80, 443] "
    "and conn_state = \"SF\" and id.resp_h in 192.168.0.0/16 and service = \"ssl\" and uid ~ /^C[A-Za-z0-9]+$/ "
    "and proto in [\"tcp\", \"udp\"] and orig_bytes > 1000 and resp_bytes >= 100000 and local_orig = true "
    "and missed_bytes = 0 and duration < 1m and ts > 2023-11-14T00:00:00Z and orig_pkts in [10, 20, 30] "
    "and id.orig_h not in [172.16.0.0/12, 192.168.0.0/16] and history !~ /R/ and resp_pkts != 0 "
    "and $log = \"conn\"";
// A list naming a field is built per match.
const char* const kFilterListWithField = "\"ssl\" in [service, \"http\"]";

// Aborts on a refused expression, so callers never get null. They keep the result in a static, so
// it is compiled once and reused for each thread count.
qm_filter* compiled(const char* text) {
  char error[QM_ERROR_BUFFER_SIZE];
  qm_filter* f = qm_filter_compile(text, error);
  if (f == nullptr) {
    std::fprintf(stderr, "%s\n", error);
    std::abort();
  }
  return f;
}

void runFilter(benchmark::State& state, const qm_filter* filter) {
  Conn& c = conn();
  int matched = 0;
  // Read after conn(), so that building the record on first use is not counted.
  uint64_t before = allocations;
  for (auto _ : state) matched += qm_record_match(filter, c.record, c.values.data());
  uint64_t allocs = allocations - before;
  if (matched != static_cast<int>(state.iterations())) state.SkipWithError("filter did not match");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Each thread sets its own ratio; kAvgThreads divides their sum by the thread count, so 8
  // threads at 2 each report 2, not 16.
  state.counters["allocs_per_match"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}

// The same five clauses written by hand against the same values.
struct HandWritten {
  RE2 history{"^ShAD", [] {
                RE2::Options o;
                o.set_posix_syntax(true);
                o.set_longest_match(true);
                return o;
              }()};

  // Reads fields by position without checking type or presence. It returns at the first clause
  // that fails; this record passes all five, so each call does the full work.
  bool operator()(const Value* const* v) const {
    const Value& orig = *v[2];
    if (orig.val.addr_val.family != zeek::IPv4) return false;
    uint8_t first;
    std::memcpy(&first, &orig.val.addr_val.in.in4, 1);
    if (first != 10) return false;
    const Value& proto = *v[6];
    if (proto.val.string_val.length != 3 || std::memcmp(proto.val.string_val.data, "tcp", 3) != 0) return false;
    const Value& hist = *v[15];
    if (!RE2::PartialMatch(re2::StringPiece(hist.val.string_val.data, hist.val.string_val.length), history))
      return false;
    uint64_t port = v[5]->val.port_val.port;
    if (port != 22 && port != 80 && port != 443) return false;
    const Value& state = *v[11];
    return state.val.string_val.length == 2 && std::memcmp(state.val.string_val.data, "SF", 2) == 0;
  }
};

void BM_HandWritten5(benchmark::State& state) {
  static HandWritten predicate;
  Conn& c = conn();
  int matched = 0;
  for (auto _ : state) {
    const Value* const* values = c.values.data();
    // Keeps the compiler from assuming the pointer is unchanged between iterations and working out
    // the answer just once.
    benchmark::DoNotOptimize(values);
    matched += predicate(values);
  }
  if (matched != static_cast<int>(state.iterations())) state.SkipWithError("predicate did not match");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Match1(benchmark::State& state) {
  static const qm_filter* f = compiled(kFilter1);
  runFilter(state, f);
}
void BM_Match5(benchmark::State& state) {
  static const qm_filter* f = compiled(kFilter5);
  runFilter(state, f);
}
void BM_Match20(benchmark::State& state) {
  static const qm_filter* f = compiled(kFilter20);
  runFilter(state, f);
}
void BM_MatchListWithField(benchmark::State& state) {
  static const qm_filter* f = compiled(kFilterListWithField);
  runFilter(state, f);
}

}  // namespace

// ThreadRange doubles from 1 to 8: 1, 2, 4 and 8 threads. Rates use wall-clock time.
BENCHMARK(BM_HandWritten5)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Match1)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Match5)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Match20)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MatchListWithField)->Threads(1)->UseRealTime();

BENCHMARK_MAIN();

// Lookup latency of GetUIDSizeBytes on one day of N segments x 100,000 UIDs
// whose sorted indexes are in the day's UID database, for present and absent
// UIDs; beside it the same lookup done by searching every sorted index
// without the database. Reports p50 and p99 in microseconds.
//
// The day is built once per N under $TMPDIR (kept for later runs).
// SKERROW_BENCH_UIDS overrides the UIDs per segment (smoke runs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "base/path.h"
#include "index/binary.h"
#include "index/index.h"
#include "retrieval/finder.h"
#include "retrieval/fsfinder.h"
#include "uidindex/uidindex.h"

namespace {

// Compares two ways to find the size of a UID's packets: asking the finder, which can use the
// day's UID database, and searching every sorted index in turn. Both benchmarks get their files
// from BuildDay, draw UIDs from the same seeded generator and hand a lookup to Measure, which runs
// the benchmark loop and reports the percentiles. The UID count is read again at each use, so it
// must stay the same throughout a run.
int64_t UIDsPerSegment() {
  const char* e = std::getenv("SKERROW_BENCH_UIDS");
  return e ? std::max<int64_t>(1, std::atoll(e)) : 100000;
}

// Sorts by construction: "C" + record number + segment number.
std::string UID(int64_t i, int seg) { return fmt::format("C{:08d}{:03d}q", i, seg); }

// The directory name holds both the segment and the UID count, so each combination keeps its own
// day. The "done" file is written last: a build that was cut short has no marker, and the next run
// wipes the directory and starts afresh.
std::string BuildDay(int segments) {
  const int64_t n = UIDsPerSegment();
  const char* t = std::getenv("TMPDIR");
  std::string root = fmt::format("{}/skerrow-lookup-bench-{}x{}", t && *t ? t : "/tmp", segments, n);
  std::string day = root + "/2024-03-01";
  if (std::filesystem::exists(root + "/done")) return root;
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(day);
  auto db = uidindex::New(day + "/day.index.pdb", {64 << 20, 2 << 20});
  if (!db.ok()) throw std::runtime_error(db.error().Message());
  for (int s = 0; s < segments; ++s) {
    std::string path = fmt::format("{}/seg{:03d}.pcap.index.optimized", day, s);
    std::vector<uint8_t> buf(static_cast<size_t>(n) * indexer::kRecordSize);
    for (int64_t i = 0; i < n; ++i) {
      // Record i describes a 100-byte stretch after the 24-byte pcap header, so i = 2 gets offset
      // 224. The UID's zero padding keeps the records in byte order as i grows.
      indexer::EncodeRecord(UID(i, s), 24 + i * 100, 100, &buf[static_cast<size_t>(i) * indexer::kRecordSize]);
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()),
                                                static_cast<std::streamsize>(buf.size()));
    auto st = (*db)->IndexIndex(path);
    if (!st.ok()) throw std::runtime_error(st.error().Message());
  }
  (void)(*db)->Finalize();
  std::ofstream(root + "/done").close();
  return root;
}

struct Percentiles {
  double p50, p99;
};

template <typename F>
Percentiles Measure(benchmark::State& state, F&& lookup) {
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Keeps the compiler from dropping a lookup whose result is otherwise unused.
    benchmark::DoNotOptimize(lookup());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Nearest-rank pick from the sorted times, capped at the last element: with 20,000 samples p50
  // reads element 10,000 and p99 element 19,800. No samples give 0.
  auto at = [&](double q) { return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  return {at(0.5), at(0.99)};
}

void WithDatabase(benchmark::State& state) {
  retrieval::RegisterReadKinds();
  const int segments = static_cast<int>(state.range(0));
  const bool present = state.range(1) != 0;
  std::string root = BuildDay(segments);
  base::Configuration cfg;
  cfg.Root = root;
  cfg.Mountpoints = {root};
  auto f = retrieval::NewFSFinder(cfg);
  // After SkipWithError the loop in Measure runs no iterations, so the percentiles are taken from
  // an empty list.
  if (!f->Refresh().ok()) state.SkipWithError("refresh");
  std::mt19937_64 rng(1);
  const int64_t n = UIDsPerSegment();
  Measure(state, [&] {
    int64_t i = static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
    int s = static_cast<int>(rng() % static_cast<uint64_t>(segments));
    // The added "x" makes a UID that was never written but sorts directly behind a real one, so
    // the search for it still ends in the middle of the data.
    return f->GetUIDSizeBytes(present ? UID(i, s) : UID(i, s) + "x");
  });
}

void ScanningEveryIndex(benchmark::State& state) {
  retrieval::RegisterReadKinds();
  const int segments = static_cast<int>(state.range(0));
  const bool present = state.range(1) != 0;
  std::string root = BuildDay(segments);
  std::vector<std::unique_ptr<indexer::Reader>> readers;
  for (int s = 0; s < segments; ++s) {
    auto r = indexer::GetReader(fmt::format("{}/2024-03-01/seg{:03d}.pcap.index.optimized", root, s));
    if (!r.ok()) state.SkipWithError("open");
    else readers.push_back(std::move(*r));
  }
  std::mt19937_64 rng(1);
  const int64_t n = UIDsPerSegment();
  Measure(state, [&] {
    int64_t i = static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
    int s = static_cast<int>(rng() % static_cast<uint64_t>(segments));
    std::string uid = present ? UID(i, s) : UID(i, s) + "x";
    int64_t total = 0;
    // A UID carries its segment number and so occurs in one index only, yet all of them are
    // searched, as a caller without the database could not know which.
    for (auto& r : readers) {
      for (const auto& l : r->FindUID(uid).locations) total += l.Length;
    }
    // Adds the pcap header once to the packet bytes: one hit of 100 bytes gives 124, and an absent
    // UID stays 0.
    return total > 0 ? total + 24 : 0;
  });
}

}  // namespace

// Args: segments, present (1) or absent (0).
BENCHMARK(WithDatabase)->ArgsProduct({{12, 48}, {1, 0}})->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ScanningEveryIndex)->ArgsProduct({{12, 48}, {1, 0}})->Iterations(20000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// FindUID on a sorted index of 1 million records: lookups per second and
// records read per lookup (about log2 n is the goal).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "index/binary.h"
#include "index/index.h"

namespace {

// Builds one sorted index in a temporary directory and looks up UIDs in it, first ones drawn from
// its own list, then ones it cannot hold. Both benchmarks share that index and a global count of
// record reads, so each takes the count before and after its loop and divides the difference by
// the iterations.
constexpr size_t kRecords = 1000000;

struct SortedIndex {
  std::string dir;
  std::vector<std::string> uids;
  std::unique_ptr<indexer::Reader> reader;

  SortedIndex() {
    indexer::RegisterIndexKinds();
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/findu-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so dir holds the real name afterwards.
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    std::string seg = dir + "/rull.bench_00.pcap";
    std::mt19937_64 rng(42);
    const char* alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // About 4 runs per UID, as a busy segment holds them.
    for (size_t i = 0; i < kRecords / 4; ++i) {
      std::string u = "C";
      for (int k = 0; k < 17; ++k) u += alnum[rng() % 62];
      uids.push_back(u);
    }
    {
      auto w = indexer::NewBinaryIndexWriter(seg + ".index", 1 << 20);
      int64_t off = 24;
      for (size_t i = 0; i < kRecords; ++i) {
        // A random draw gives 4 records per UID on average, not exactly: about e^-4, or 2 %, of
        // the UIDs get none, and looking those up finds nothing.
        const std::string& u = uids[rng() % uids.size()];
        if (!(*w)->AddUID(u, {seg, off, 100}).ok()) std::abort();
        off += 101;  // never contiguous: every record stays a record
        // A million steps of 101 end near 101 million, so this wrap takes effect only with more
        // than about 21 million records.
        if (off > (int64_t{1} << 31)) off = 24;
      }
      if (!(*w)->Close().ok()) std::abort();
    }
    auto stream = indexer::GetReader(seg + ".index");
    // Writes the sorted copy that the lookups use; the first reader serves only to produce it.
    if (!(*stream)->Optimize(seg + ".index.optimized").ok()) std::abort();
    reader = std::move(*indexer::GetReader(seg + ".index.optimized"));
  }
  ~SortedIndex() { std::filesystem::remove_all(dir); }
};

SortedIndex& Index() {
  // Built on the first call, which both benchmarks make ahead of their timed loop, and removed at
  // program exit.
  static SortedIndex idx;
  return idx;
}

void BM_FindUIDSorted(benchmark::State& state) {
  auto& idx = Index();
  std::mt19937 rng(7);
  uint64_t reads0 = indexer::BinarySortedIndexReader::RecordReads();
  size_t found = 0;
  for (auto _ : state) {
    const std::string& u = idx.uids[rng() % idx.uids.size()];
    auto r = idx.reader->FindUID(u);
    found += r.locations.size();
    benchmark::DoNotOptimize(r);
  }
  uint64_t reads = indexer::BinarySortedIndexReader::RecordReads() - reads0;
  state.SetItemsProcessed(state.iterations());
  state.counters["reads_per_lookup"] = static_cast<double>(reads) / static_cast<double>(state.iterations());
  state.counters["log2_n"] = std::log2(static_cast<double>(kRecords));
  state.counters["locations_per_lookup"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FindUIDSorted);

void BM_FindUIDMissing(benchmark::State& state) {
  auto& idx = Index();
  uint64_t reads0 = indexer::BinarySortedIndexReader::RecordReads();
  int i = 0;
  for (auto _ : state) {
    // These names have 11 to 13 characters and the stored UIDs 18, so none can match.
    auto r = idx.reader->FindUID("CNoSuchUid" + std::to_string(i++ % 1000));
    benchmark::DoNotOptimize(r);
  }
  uint64_t reads = indexer::BinarySortedIndexReader::RecordReads() - reads0;
  state.SetItemsProcessed(state.iterations());
  state.counters["reads_per_lookup"] = static_cast<double>(reads) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FindUIDMissing);

}  // namespace

BENCHMARK_MAIN();

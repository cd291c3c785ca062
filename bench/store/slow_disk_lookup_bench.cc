// The lookup of a UID that no day holds (a 404), on a slow disk: every
// positional read the process makes is delayed 30 ms while it is measured.
// Each day is a UID database of 50,000 UIDs from one sorted index, and
// every lookup asks for a UID next to a block of the database not read
// before, so each day's lookup reads the disk once.
//
// Reported, in milliseconds per lookup:
//   OneDay             the finder over one day (the figure to compare with)
//   DaysOneAfterOther  the 20 days' databases asked one after the other by
//                      the bench itself (the baseline: a lookup that does not
//                      ask them side by side)
//   Finder             the finder over the 20 days
// with `x_one_day`, each one's time over OneDay's; each with the slow disk
// (/1) and then with the disk as it is (/0), where the blocks come from
// memory and asking the days side by side must cost nothing.
//
// The days are built once under $TMPDIR (kept for later runs).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/path.h"
#include "index/binary.h"
#include "retrieval/finder.h"
#include "retrieval/fsfinder.h"
#include "uidindex/uidindex.h"

namespace {

std::atomic<bool> slowDisk{false};
// Whether the measured lookups have the slow disk (the benchmark's last
// argument), or the disk as it is.
bool measureSlow = true;
constexpr auto kReadDelay = std::chrono::milliseconds(30);

}  // namespace

// Every positional read of the process (RocksDB reads its tables with
// pread) comes through here.
extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "pread"));
  if (slowDisk.load(std::memory_order_relaxed)) std::this_thread::sleep_for(kReadDelay);
  return real(fd, buf, count, offset);
}

namespace {

constexpr int kDays = 20;
constexpr int64_t kUIDs = 50000;
// UIDs this far apart lie in different blocks of a database.
constexpr int64_t kStride = 1000;

std::string UID(int64_t i) { return fmt::format("C{:08d}q", i); }

// Below the root, "days" holds the 20 days and "one" a copy of the first.
std::string DayPath(const std::string& root, int d, const char* set = "days") {
  return fmt::format("{}/{}/2024-03-{:02d}", root, set, d + 1);
}

std::string BuildDays() {
  const char* t = std::getenv("TMPDIR");
  std::string root = fmt::format("{}/skerrow-slow-disk-bench-{}x{}", t && *t ? t : "/tmp", kDays, kUIDs);
  if (std::filesystem::exists(root + "/done")) return root;
  std::filesystem::remove_all(root);
  std::vector<uint8_t> buf(static_cast<size_t>(kUIDs) * indexer::kRecordSize);
  for (int64_t i = 0; i < kUIDs; ++i) {
    indexer::EncodeRecord(UID(i), 24 + i * 100, 100, &buf[static_cast<size_t>(i) * indexer::kRecordSize]);
  }
  for (int d = 0; d < kDays; ++d) {
    const std::string day = DayPath(root, d);
    std::filesystem::create_directories(day);
    const std::string sorted = day + "/seg000.pcap.index.optimized";
    std::ofstream(sorted, std::ios::binary)
        .write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    auto db = uidindex::New(day + "/day.index.pdb", {64 << 20, 2 << 20});
    if (!db.ok()) throw std::runtime_error(db.error().Message());
    if (auto st = (*db)->IndexIndex(sorted); !st.ok()) throw std::runtime_error(st.error().Message());
    (void)(*db)->Finalize();
  }
  std::filesystem::create_directories(root + "/one");
  std::filesystem::copy(DayPath(root, 0), DayPath(root, 0, "one"), std::filesystem::copy_options::recursive);
  std::ofstream(root + "/done").close();
  return root;
}

// The next UID no day holds, beside a block not read before in this run.
std::string NextAbsent() {
  static int64_t next = 0;
  const int64_t i = (next++ * kStride + kStride / 2) % kUIDs;
  return UID(i) + "x";
}

double oneDayMs[2] = {0, 0};  // by measureSlow

// Times `lookup` with the slow disk, after one lookup without it (which
// opens what a first lookup opens).
template <typename F>
double Measure(benchmark::State& state, F&& lookup) {
  (void)lookup("A");
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const std::string uid = NextAbsent();
    slowDisk = measureSlow;
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(lookup(uid));
    const auto t1 = std::chrono::steady_clock::now();
    slowDisk = false;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ++n;
  }
  const double ms = n > 0 ? total / static_cast<double>(n) : 0;
  state.counters["ms_per_lookup"] = ms;
  double& one = oneDayMs[measureSlow];
  if (one > 0) state.counters["x_one_day"] = ms / one;
  return ms;
}

std::shared_ptr<retrieval::Finder> FinderOver(const std::string& root, int days, benchmark::State& state) {
  base::Configuration cfg;
  const std::string mp = root + (days == 1 ? "/one" : "/days");
  cfg.Root = mp;
  cfg.Mountpoints = {mp};
  auto f = retrieval::NewFSFinder(cfg);
  if (!f->Refresh().ok()) state.SkipWithError("refresh");
  return f;
}

void OneDay(benchmark::State& state) {
  retrieval::RegisterReadKinds();
  measureSlow = state.range(0) != 0;
  auto f = FinderOver(BuildDays(), 1, state);
  oneDayMs[measureSlow] = Measure(state, [&](const std::string& uid) { return f->GetUIDSizeBytes(uid); });
}

void DaysOneAfterOther(benchmark::State& state) {
  measureSlow = state.range(0) != 0;
  const std::string root = BuildDays();
  std::vector<std::unique_ptr<uidindex::UIDIndexer>> dbs;
  for (int d = 0; d < kDays; ++d) {
    auto db = uidindex::New(DayPath(root, d) + "/day.index.pdb", {64 << 20, 2 << 20});
    if (!db.ok()) {
      state.SkipWithError("open");
      return;
    }
    dbs.push_back(std::move(*db));
  }
  Measure(state, [&](const std::string& uid) {
    size_t found = 0;
    for (const auto& db : dbs) found += db->Lookup(uid).value_or(std::vector<std::string>{}).size();
    return found;
  });
}

void Finder(benchmark::State& state) {
  retrieval::RegisterReadKinds();
  measureSlow = state.range(0) != 0;
  auto f = FinderOver(BuildDays(), kDays, state);
  Measure(state, [&](const std::string& uid) { return f->GetUIDSizeBytes(uid); });
}

}  // namespace

// Arg: the slow disk (1), or the disk as it is (0), where the blocks come
// from the page cache and the cost of asking the days side by side shows.
BENCHMARK(OneDay)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DaysOneAfterOther)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Finder)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OneDay)->Arg(0)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(DaysOneAfterOther)->Arg(0)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Finder)->Arg(0)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// The compressed segment backends as the write path and the finders use
// them: MB/s through Create/Write/Close of "s2" and "dio_s2" beside the
// plain "direct" backend on the same capture bytes, and a seek plus one
// packet-sized read through the backend's reader on a large closed segment.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "index/registerstorage.h"
#include "vfs/vfs.h"

namespace {

// Times writing and random reading through three storage backends, picked by name from kBackends
// with the benchmark's argument. The write benchmark makes a new file in each iteration, while the
// seek benchmark builds one closed file per backend and reopens it through vfs::Open. Both
// register the backends before they look one up. The seek files stay on disk between calls of the
// benchmark body, so main deletes them when all runs are over.
const std::string& Capture() {
  static const std::string data = [] {
    std::ifstream in(S2_BENCH_CAPTURE_DIR "/http-loopback.pcap", std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (d.empty()) std::abort();
    return d;
  }();
  return data;
}

// A variable that is set but empty counts as unset.
std::string BenchDir() {
  const char* env = getenv("S2_BENCH_DIR");
  return env && *env ? env : "/tmp";
}

// The position is the benchmark argument, so the order and the count must match the loop in
// Backends and the flags in BM_BackendSeek.
const char* kBackends[] = {"direct", "s2", "dio_s2"};

// One segment of 256 MiB per iteration, written in packet-record-sized
// pieces as the packet writer does.
void BM_BackendWrite(benchmark::State& state) {
  indexer::RegisterStorage();
  const std::string name = kBackends[state.range(0)];
  auto backend = vfs::New(name);
  if (!backend.ok()) std::abort();
  const std::string& data = Capture();
  const uint64_t size = 256ull << 20;
  std::string path = BenchDir() + "/s2backend-bench.pcap" + (*backend)->Extension();
  for (auto _ : state) {
    ::unlink(path.c_str());
    auto w = (*backend)->Create(path, 1 << 20);
    if (!w.ok()) {
      state.SkipWithError(w.error().Message().c_str());
      return;
    }
    for (uint64_t done = 0; done < size;) {
      // Walks the capture in steps of 1514 bytes, with a shorter piece at its end, and starts over
      // until size is reached. The total is checked before each write, so the last one can go past
      // size by at most 1513 bytes.
      for (size_t p = 0; p < data.size() && done < size; p += 1514) {
        size_t n = std::min<size_t>(1514, data.size() - p);
        if (!(*w)->Write(base::Bytes(reinterpret_cast<const uint8_t*>(data.data()) + p, n)).ok()) std::abort();
        done += n;
      }
    }
    // Inside the timed loop, so that the work a backend leaves until Close counts towards its
    // rate.
    if (!(*w)->Close().ok()) std::abort();
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Taken from the file of the last iteration, which is why it is deleted only after stat.
  state.counters["ratio"] = static_cast<double>(st.st_size) / static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  ::unlink(path.c_str());
}

// A seek to a random offset and a 1500-byte read through vfs::Open on one
// closed segment (S2_BENCH_SEEK_MIB, 1024 by default).
void BM_BackendSeek(benchmark::State& state) {
  indexer::RegisterStorage();
  const std::string name = kBackends[state.range(0)];
  const char* env = getenv("S2_BENCH_SEEK_MIB");
  const uint64_t size = (env ? std::strtoull(env, nullptr, 10) : 1024) << 20;
  auto backend = vfs::New(name);
  if (!backend.ok()) std::abort();
  // The backend's name is part of the path because "s2" and "dio_s2" share the extension .s2 and
  // would otherwise use the same file.
  std::string path = BenchDir() + "/s2backend-seek-" + name + ".pcap" + (*backend)->Extension();
  struct stat st {};
  // The benchmark body can run several times, so the segment is built once per backend. The flag
  // is set only after Close has succeeded.
  static bool made[3] = {false, false, false};
  if (!made[state.range(0)]) {
    ::unlink(path.c_str());
    auto w = (*backend)->Create(path, 1 << 20);
    if (!w.ok()) {
      state.SkipWithError(w.error().Message().c_str());
      return;
    }
    const std::string& data = Capture();
    for (uint64_t done = 0; done < size; done += data.size()) {
      // Cuts the last copy so that the content is exactly size bytes, which the random offsets
      // below rely on.
      size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), size - done));
      if (!(*w)->Write(base::Bytes(reinterpret_cast<const uint8_t*>(data.data()), n)).ok()) std::abort();
    }
    if (!(*w)->Close().ok()) std::abort();
    made[state.range(0)] = true;
  }
  auto r = vfs::Open(path);
  if (!r.ok()) std::abort();
  std::mt19937_64 rng(7);
  std::vector<uint8_t> buf(1500);
  for (auto _ : state) {
    int64_t off = static_cast<int64_t>(rng() % (size - buf.size()));
    if (!(*r)->Seek(off, SEEK_SET).ok()) std::abort();
    if (!base::ReadFull(**r, buf).ok()) std::abort();
  }
  ::stat(path.c_str(), &st);
  state.counters["segment_MiB"] = static_cast<double>(size >> 20);
  state.counters["file_MiB"] = static_cast<double>(st.st_size >> 20);
}

void Backends(benchmark::internal::Benchmark* b) {
  b->ArgName("backend");
  for (int64_t i = 0; i < 3; ++i) b->Arg(i);
}

}  // namespace

BENCHMARK(BM_BackendWrite)->Apply(Backends)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackendSeek)->Apply(Backends)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Replaces BENCHMARK_MAIN so that there is a place to clean up after the last run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* name : kBackends) {
    // Spells out the extensions that BM_BackendSeek gets from Extension(); the two must agree, or
    // the file is not found here.
    std::string ext = std::string(name) == "direct" ? "" : ".s2";
    ::unlink((BenchDir() + "/s2backend-seek-" + name + ".pcap" + ext).c_str());
  }
  return 0;
}

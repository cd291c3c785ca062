// S2 codec figures beside raw libsnappy on the same blocks.
//
// Data: a real capture (HTTP over loopback, 1 MB, data/) repeated to 64 MiB.
// S2_BENCH_SEEK_MIB sets the size of the seek benchmark's segment (default
// 1024).
#include <benchmark/benchmark.h>
#include <snappy.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/s2/detail/block.h"
#include "store/s2/detail/format.h"
#include "store/s2/detail/pool.h"
#include "store/s2/s2.h"

namespace {

using namespace store::s2;

constexpr size_t kDataSize = 64 << 20;

const std::vector<uint8_t>& Capture() {
  static const std::vector<uint8_t> data = [] {
    std::ifstream f(S2_BENCH_CAPTURE, std::ios::binary);
    std::vector<uint8_t> one{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (one.empty()) std::abort();
    std::vector<uint8_t> out;
    out.reserve(kDataSize);
    while (out.size() < kDataSize) out.insert(out.end(), one.begin(), one.begin() + std::min(one.size(), kDataSize - out.size()));
    return out;
  }();
  return data;
}

// Counts what a writer hands over and keeps nothing, so the sink costs nothing.
class NullSink : public Sink {
 public:
  Status Write(const uint8_t*, size_t n) override {
    bytes += n;
    return {};
  }
  uint64_t bytes = 0;
};

void BM_SnappyRawCompress(benchmark::State& state) {
  const auto& data = Capture();
  const size_t block = static_cast<size_t>(state.range(0));
  std::vector<char> out(snappy::MaxCompressedLength(block));
  uint64_t compressed = 0;
  for (auto _ : state) {
    compressed = 0;
    for (size_t off = 0; off < data.size(); off += block) {
      size_t n = std::min(block, data.size() - off), len = 0;
      snappy::RawCompress(reinterpret_cast<const char*>(data.data() + off), n, out.data(), &len);
      compressed += len;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(data.size());
}

void BM_S2Writer(benchmark::State& state) {
  const auto& data = Capture();
  WriterOptions opt;
  opt.block_size = static_cast<size_t>(state.range(0));
  opt.concurrency = static_cast<unsigned>(state.range(1));
  uint64_t compressed = 0;
  for (auto _ : state) {
    NullSink sink;
    Writer w(&sink, opt);
    // Writes of 64 KiB, as the buffered writer in front of it hands them on.
    for (size_t off = 0; off < data.size(); off += 65536) {
      if (!w.Write(data.data() + off, std::min<size_t>(65536, data.size() - off)).ok()) std::abort();
    }
    if (!w.Close().ok()) std::abort();
    compressed = sink.bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(data.size());
}

std::vector<std::string> SnappyBlocks(size_t block) {
  const auto& data = Capture();
  std::vector<std::string> blocks;
  for (size_t off = 0; off < data.size(); off += block) {
    std::string c;
    snappy::Compress(reinterpret_cast<const char*>(data.data() + off), std::min(block, data.size() - off), &c);
    blocks.push_back(std::move(c));
  }
  return blocks;
}

void BM_SnappyRawUncompress(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  auto blocks = SnappyBlocks(block);
  std::vector<char> out(block);
  for (auto _ : state) {
    for (const auto& b : blocks) {
      if (!snappy::RawUncompress(b.data(), b.size(), out.data())) std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Capture().size()));
}

void BM_S2DecodeBlock(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  auto blocks = SnappyBlocks(block);
  std::vector<uint8_t> out(block + 16);
  for (auto _ : state) {
    for (const auto& b : blocks) {
      auto* p = reinterpret_cast<const uint8_t*>(b.data());
      uint64_t len;
      size_t pre = detail::DecodedLenHeader(p, b.size(), &len);
      if (!detail::DecodeBlockBody(p + pre, b.size() - pre, out.data(), len, out.size())) std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Capture().size()));
}

std::vector<uint8_t> Stream(size_t block) {
  MemorySink sink;
  Writer w(&sink, {.block_size = block});
  if (!w.Write(Capture().data(), Capture().size()).ok() || !w.Close().ok()) std::abort();
  return sink.data();
}

// The whole stream: framing, checksums and blocks, read in pieces of range(1).
void BM_S2Reader(benchmark::State& state) {
  auto stream = Stream(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    MemorySource src(stream);
    Reader r(&src);
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      if (!n.ok()) {
        if (n.status().code() != Code::kEndOfStream) std::abort();
        break;
      }
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Capture().size()));
}

// Counts the bytes a reader pulls from the file.
class CountingSource : public Source {
 public:
  explicit CountingSource(Source* s) : s_(s) {}
  Status ReadAt(uint64_t off, uint8_t* p, size_t n, size_t* got) override {
    Status st = s_->ReadAt(off, p, n, got);
    bytes += *got;
    return st;
  }
  Result<uint64_t> Size() override { return s_->Size(); }
  uint64_t bytes = 0;

 private:
  Source* s_;
};

// Random seeks in a large segment file (page cache warm), each followed by a
// 4 KiB read: the finder's access pattern.
void BM_S2Seek(benchmark::State& state) {
  const char* env = getenv("S2_BENCH_SEEK_MIB");
  const uint64_t size = (env ? std::strtoull(env, nullptr, 10) : 1024) << 20;
  const size_t block = static_cast<size_t>(state.range(0));
  char path[] = "/tmp/s2-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  unlink(path);
  {
    FdSink sink(fd);
    Writer w(&sink, {.block_size = block});
    for (uint64_t done = 0; done < size; done += Capture().size()) {
      if (!w.Write(Capture().data(), std::min<uint64_t>(Capture().size(), size - done)).ok()) std::abort();
    }
    if (!w.Close().ok()) std::abort();
  }
  FdSource file(fd, true);
  CountingSource src(&file);
  Reader r(&src);
  if (!r.LoadIndex().ok()) std::abort();
  std::mt19937_64 rng(42);
  std::vector<uint8_t> buf(4096);
  uint64_t seeks = 0;
  src.bytes = 0;
  for (auto _ : state) {
    int64_t off = static_cast<int64_t>(rng() % (size - buf.size()));
    if (!r.Seek(off, Whence::kStart).ok()) std::abort();
    if (!r.Read(buf.data(), buf.size()).ok()) std::abort();
    seeks++;
  }
  state.counters["file_bytes_per_seek"] = static_cast<double>(src.bytes) / static_cast<double>(seeks);
  state.counters["segment_MiB"] = static_cast<double>(size >> 20);
}

const int64_t kAll = std::max(2u, detail::WorkerPool::Shared().size());

}  // namespace

BENCHMARK(BM_SnappyRawCompress)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S2Writer)
    ->Args({64 << 10, 1})
    ->Args({64 << 10, 2})
    ->Args({64 << 10, kAll})
    ->Args({512 << 10, 1})
    ->Args({512 << 10, 2})
    ->Args({512 << 10, kAll})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SnappyRawUncompress)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S2DecodeBlock)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S2Reader)
    ->Args({64 << 10, 1 << 20})
    ->Args({64 << 10, 4096})
    ->Args({512 << 10, 1 << 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_S2Seek)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();

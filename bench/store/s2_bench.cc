// S2 codec figures beside raw libsnappy on the same blocks.
//
// Data ("data" argument): real captures of HTTP over loopback (data/),
// each repeated to 64 MiB: 0 serves documentation, much of it gzip files
// (compresses to about 87%), 1 serves C headers (text, about 30%).
// S2_BENCH_SEEK_MIB sets the size of the seek benchmark's segment (default
// 1024).
#include <benchmark/benchmark.h>
#include <snappy.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "s2/detail/block.h"
#include "s2/detail/format.h"
#include "s2/detail/pool.h"
#include "s2/s2.h"

namespace {

using namespace s2;

// Measures compressing, decompressing, streaming and seeking with the s2 code, and the block
// operations with libsnappy as well. Capture supplies the shared input, loaded once per process,
// while SnappyBlocks and Stream prepare compressed input before the timed loops start. The
// argument functions near the end choose data set, block size and a third value where there is
// one, which the benchmarks read back by position through state.range. A codec call that reports
// failure aborts the process, so no figure comes from a broken run.
constexpr size_t kDataSize = 64 << 20;

// Repeats the file up to exactly kDataSize and cuts the last copy: a 10 MiB capture gives six
// whole copies and 4 MiB of a seventh. An empty or unreadable file aborts, since appending nothing
// would loop forever.
std::vector<uint8_t> LoadCapture(const char* path) {
  {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> one{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (one.empty()) std::abort();
    std::vector<uint8_t> out;
    out.reserve(kDataSize);
    while (out.size() < kDataSize) out.insert(out.end(), one.begin(), one.begin() + std::min(one.size(), kDataSize - out.size()));
    return out;
  }
}

const std::vector<uint8_t>& Capture(int64_t which = 0) {
  // The first call loads both captures, whichever one is asked for. They live until the process
  // ends, so callers may hold the reference.
  static const std::vector<uint8_t> docs = LoadCapture(S2_BENCH_CAPTURE_DIR "/http-loopback.pcap");
  static const std::vector<uint8_t> text = LoadCapture(S2_BENCH_CAPTURE_DIR "/http-text-loopback.pcap");
  return which == 0 ? docs : text;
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
  const auto& data = Capture(state.range(0));
  const size_t block = static_cast<size_t>(state.range(1));
  // Sized for the worst case of a full block, so one buffer serves every block, including a
  // shorter last one.
  std::vector<char> out(snappy::MaxCompressedLength(block));
  uint64_t compressed = 0;
  for (auto _ : state) {
    // Starts again in each iteration, so the ratio describes one pass over the data and not the
    // sum of all passes.
    compressed = 0;
    for (size_t off = 0; off < data.size(); off += block) {
      size_t n = std::min(block, data.size() - off), len = 0;
      snappy::RawCompress(reinterpret_cast<const char*>(data.data() + off), n, out.data(), &len);
      compressed += len;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts uncompressed bytes, as do the other throughput benchmarks here, which makes compression
  // and decompression rates comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(data.size());
}

void BM_S2Writer(benchmark::State& state) {
  const auto& data = Capture(state.range(0));
  WriterOptions opt;
  opt.block_size = static_cast<size_t>(state.range(1));
  opt.concurrency = static_cast<unsigned>(state.range(2));
  uint64_t compressed = 0;
  for (auto _ : state) {
    NullSink sink;
    Writer w(&sink, opt);
    // Writes of 640 KiB, as the store's buffered writer (default size) hands them on.
    constexpr size_t kPiece = 640 << 10;
    // 64 MiB is not a multiple of 640 KiB: this makes 102 full pieces and a last one of 256 KiB.
    for (size_t off = 0; off < data.size(); off += kPiece) {
      if (!w.Write(data.data() + off, std::min(kPiece, data.size() - off)).ok()) std::abort();
    }
    // Close belongs to the timed work: the sink's count is read only after it, when the writer has
    // handed over everything.
    if (!w.Close().ok()) std::abort();
    compressed = sink.bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  // Covers all the bytes of the stream, framing included, whereas the raw snappy ratio counts
  // compressed blocks alone.
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(data.size());
}

// Compresses each block on its own, so that each can be decoded without the others: 64 MiB gives
// 1024 blocks of 64 KiB or 128 of 512 KiB.
std::vector<std::string> SnappyBlocks(int64_t which, size_t block) {
  const auto& data = Capture(which);
  std::vector<std::string> blocks;
  for (size_t off = 0; off < data.size(); off += block) {
    std::string c;
    snappy::Compress(reinterpret_cast<const char*>(data.data() + off), std::min(block, data.size() - off), &c);
    blocks.push_back(std::move(c));
  }
  return blocks;
}

void BM_SnappyRawUncompress(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(1));
  auto blocks = SnappyBlocks(state.range(0), block);
  std::vector<char> out(block);
  for (auto _ : state) {
    for (const auto& b : blocks) {
      if (!snappy::RawUncompress(b.data(), b.size(), out.data())) std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Capture(state.range(0)).size()));
}

// Decodes the blocks libsnappy made, the same input as BM_SnappyRawUncompress, which works because
// S2 decoders also read the Snappy block format.
void BM_S2DecodeBlock(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(1));
  auto blocks = SnappyBlocks(state.range(0), block);
  std::vector<uint8_t> out(block + 16);
  for (auto _ : state) {
    for (const auto& b : blocks) {
      auto* p = reinterpret_cast<const uint8_t*>(b.data());
      uint64_t len;
      // A block begins with its decoded length as a varint, 3 bytes for 65,536. The return value
      // is the size of that prefix, and the body decoder starts behind it.
      size_t pre = detail::DecodedLenHeader(p, b.size(), &len);
      if (!detail::DecodeBlockBody(p + pre, b.size() - pre, out.data(), len, out.size())) std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Capture(state.range(0)).size()));
}

// Builds the compressed stream in memory. The sink's data is taken only after Close has succeeded,
// so the stream is complete.
std::vector<uint8_t> Stream(int64_t which, size_t block) {
  MemorySink sink;
  Writer w(&sink, {.block_size = block});
  if (!w.Write(Capture(which).data(), Capture(which).size()).ok() || !w.Close().ok()) std::abort();
  return sink.data();
}

// The whole stream: framing, checksums and blocks, read in pieces of "read" bytes.
void BM_S2Reader(benchmark::State& state) {
  auto stream = Stream(state.range(0), static_cast<size_t>(state.range(1)));
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(2)));
  for (auto _ : state) {
    // A new source and reader per iteration make each pass start at the beginning of the stream;
    // setting them up is part of the time.
    MemorySource src(stream);
    Reader r(&src);
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      if (!n.ok()) {
        // The end of the stream arrives as a failed result with its own code and is the one normal
        // way out of the loop.
        if (n.status().code() != Code::kEndOfStream) std::abort();
        break;
      }
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Capture(state.range(0)).size()));
}

// Counts the bytes a reader pulls from the file.
class CountingSource : public Source {
 public:
  explicit CountingSource(Source* s) : s_(s) {}
  Status ReadAt(uint64_t off, uint8_t* p, size_t n, size_t* got) override {
    Status st = s_->ReadAt(off, p, n, got);
    // Added whatever the status says, so a read that stops early still counts the bytes it
    // delivered.
    bytes += *got;
    return st;
  }
  Result<uint64_t> Size() override { return s_->Size(); }
  uint64_t bytes = 0;

 private:
  // Not owned: the wrapped source must outlive this object.
  Source* s_;
};

// Random seeks in a large segment file (page cache warm), each followed by a
// 4 KiB read: the finder's access pattern.
void BM_S2Seek(benchmark::State& state) {
  const char* env = getenv("S2_BENCH_SEEK_MIB");
  const uint64_t size = (env ? std::strtoull(env, nullptr, 10) : 1024) << 20;
  const auto& data = Capture(state.range(0));
  const size_t block = static_cast<size_t>(state.range(1));
  // Made once per block size: the benchmark body runs several times.
  static std::map<size_t, int> files;
  // A new map entry starts at 0, which here means "not made yet". The key is the block size alone,
  // which is enough while the benchmark is registered with a single data set.
  int& fd = files[block];
  if (fd == 0) {
    char path[] = "/tmp/s2-bench-XXXXXX";
    fd = mkstemp(path);
    if (fd < 0) std::abort();
    // The name goes at once, but the file lives on as long as the descriptor is open, so nothing
    // is left behind when the process ends.
    unlink(path);
    FdSink sink(fd);
    Writer w(&sink, {.block_size = block});
    for (uint64_t done = 0; done < size; done += data.size()) {
      if (!w.Write(data.data(), std::min<uint64_t>(data.size(), size - done)).ok()) std::abort();
    }
    if (!w.Close().ok()) std::abort();
  }
  FdSource file(fd);
  CountingSource src(&file);
  Reader r(&src);
  if (!r.LoadIndex().ok()) std::abort();
  std::mt19937_64 rng(42);
  std::vector<uint8_t> buf(4096);
  uint64_t seeks = 0;
  // Reset after LoadIndex, so that the bytes read to load the index do not count towards the bytes
  // per seek.
  src.bytes = 0;
  for (auto _ : state) {
    // The highest offset is size - 4097, so a full 4 KiB from there still ends inside the content.
    int64_t off = static_cast<int64_t>(rng() % (size - buf.size()));
    if (!r.Seek(off, Whence::kStart).ok()) std::abort();
    if (!r.Read(buf.data(), buf.size()).ok()) std::abort();
    seeks++;
  }
  state.counters["file_bytes_per_seek"] = static_cast<double>(src.bytes) / static_cast<double>(seeks);
  state.counters["segment_MiB"] = static_cast<double>(size >> 20);
}

// Must stay above the BENCHMARK lines: those run WriterArgs during static initialisation, which
// goes from top to bottom in a file. With a pool of one or two workers this is 2, and the
// two-worker case is registered twice.
const int64_t kAll = std::max(2u, detail::WorkerPool::Shared().size());

}  // namespace

// Shared by the raw compress, raw uncompress and block decode benchmarks, so their rows cover the
// same four combinations.
void CompressArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"data", "block"});
  for (int64_t data : {0, 1}) {
    for (int64_t block : {64 << 10, 512 << 10}) b->Args({data, block});
  }
}

void WriterArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"data", "block", "workers"});
  for (int64_t data : {0, 1}) {
    for (int64_t block : {64 << 10, 512 << 10}) {
      for (int64_t workers : {int64_t{1}, int64_t{2}, kAll}) b->Args({data, block, workers});
    }
  }
}

// With 64 KiB blocks, a 1 MiB read spans 16 blocks, while 4096-byte reads take 16 calls to get
// through one block.
void ReaderArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"data", "block", "read"});
  for (int64_t data : {0, 1}) {
    b->Args({data, 64 << 10, 1 << 20});
    b->Args({data, 64 << 10, 4096});
    b->Args({data, 512 << 10, 1 << 20});
  }
}

BENCHMARK(BM_SnappyRawCompress)->Apply(CompressArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time, because the writer may use several workers and the CPU time of the calling thread
// alone would miss their share.
BENCHMARK(BM_S2Writer)->Apply(WriterArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnappyRawUncompress)->Apply(CompressArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S2DecodeBlock)->Apply(CompressArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S2Reader)->Apply(ReaderArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S2Seek)
    ->ArgNames({"data", "block"})
    ->Args({1, 64 << 10})
    ->Args({1, 512 << 10})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();

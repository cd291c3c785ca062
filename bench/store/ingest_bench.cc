// Ingest throughput of the write path, beside its baseline: the same bytes
// sent over a UNIX socket by 4 sender threads and written to files with
// plain write(2) by a trivial loop per connection, for 1, 2, 4 and 8
// writers, and with -io direct for 1, 4 and 8 writers (where the temporary
// directory takes O_DIRECT). Also counts allocations per record in steady state with a
// counting global allocator, and shows how the S2 compressor of the
// compressed backend scales with its workers against one thread running
// the raw block encoder over the same bytes.
//
//   store_ingest_bench [records-per-run [ingest|s2]]
//   (default 2000000 records and both parts; CI smoke: small)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/sendall.h"
#include "index/registerstorage.h"
#include "ingest/receiver.h"
#include "ingest/recordformat.h"
#include "s2/detail/block.h"
#include "s2/s2.h"
#include "tests/config.h"

// ---- counting allocator

static std::atomic<uint64_t> g_allocs{0};

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t a) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  if (::posix_memalign(&p, static_cast<size_t>(a), n ? n : 1) != 0) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSenders = 4;

// The bytes of one framed one-packet record.
size_t RecordSize(size_t packetSize) { return ingest::kRecordHeaderSize + ingest::kCaptureHeaderSize + packetSize; }

// A block of framed one-packet records, UIDs in the Zeek style spread over
// every writer (byte 4 picks the writer).
std::string RecordBlock(int sender, size_t packetSize, size_t records) {
  std::string out;
  out.reserve(records * RecordSize(packetSize));
  std::string pkt(packetSize, 'p');
  for (size_t i = 0; i < records; ++i) {
    char uid[32] = {};
    std::snprintf(uid, sizeof uid, "C%03zu%cq8Hz1kF2Lw%02d", i % 997, static_cast<char>('A' + (i * 7 + sender) % 26), sender);
    ingest::AppendRecordHeader(out, static_cast<uint32_t>(RecordSize(packetSize)), 0, 1,
                               std::string_view(uid, sizeof uid));
    ingest::AppendCaptureHeader(out, 1700000000 + i / 1000, i % 1000000, static_cast<uint32_t>(packetSize),
                                static_cast<uint32_t>(packetSize));
    out += pkt;
  }
  return out;
}

int Connect(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "cannot connect to %s\n", path.c_str());
  std::exit(1);
}

void SendRepeatedly(int fd, const std::string& data, size_t repeat) {
  for (size_t r = 0; r < repeat; ++r) {
    if (!base::SendAll(fd, data)) {
      std::perror("send");
      std::exit(1);
    }
  }
}

struct Figures {
  double seconds = 0;
  uint64_t records = 0, bytes = 0;
  double allocsPerRecord = -1;
  double MBps() const { return static_cast<double>(bytes) / seconds / 1e6; }
  double Rps() const { return static_cast<double>(records) / seconds; }
};

// The store: receiver in this process, 4 senders over its socket.
Figures RunStore(const std::string& dir, int writers, size_t packetSize, size_t recordsPerSender,
                 const std::string& io = "buffered") {
  base::Configuration cfg = storetest::Defaults();
  cfg.IO = io;
  cfg.Root = dir + "/data";
  cfg.Mountpoints = {cfg.Root};
  cfg.PKTBind = dir + "/sock";
  cfg.NumWriters = writers;
  cfg.FlushInterval = std::chrono::seconds(30);
  cfg.RetrievalSla = std::chrono::seconds(60);
  cfg.Segments.MaxSizeBytes = int64_t{1} << 30;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status status;
  std::thread receiver([&, ctx = ctx] { status = ingest::StartPacketReceiver(ctx, cfg); });

  const size_t block = std::min<size_t>(recordsPerSender, 20000);
  const size_t repeat = recordsPerSender / block;
  std::vector<std::string> blocks;
  for (int s = 0; s < kSenders; ++s) blocks.push_back(RecordBlock(s, packetSize, block));
  std::vector<int> fds;
  for (int s = 0; s < kSenders; ++s) fds.push_back(Connect(cfg.PKTBind));
  auto& stats = ingest::Stats();

  // Warm-up: fill the pool and the buffers, open the segments; long enough
  // for the queues to reach the depth this load keeps them at.
  uint64_t base0 = stats.written.load();
  {
    const size_t warm = std::min<size_t>(repeat, 3);
    std::vector<std::thread> t;
    for (int s = 0; s < kSenders; ++s) t.emplace_back([&, s] { SendRepeatedly(fds[s], blocks[s], warm); });
    for (auto& x : t) x.join();
    while (stats.written.load() - base0 < kSenders * block * warm) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  uint64_t before = stats.written.load();
  auto t0 = Clock::now();
  std::vector<std::thread> t;
  for (int s = 0; s < kSenders; ++s) t.emplace_back([&, s] { SendRepeatedly(fds[s], blocks[s], repeat); });
  const uint64_t want = kSenders * block * repeat;
  // Allocations are counted over the second half, once the queues and the
  // pool have reached the depth this load keeps them at. Polled, not spun
  // on: the waiting must not take a core from the store.
  auto poll = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
  while (stats.written.load() - before < want / 2) poll();
  uint64_t allocs0 = g_allocs.load(), half = stats.written.load() - before;
  while (stats.written.load() - before < want) poll();
  auto t1 = Clock::now();
  uint64_t allocs1 = g_allocs.load();
  for (auto& x : t) x.join();

  for (int fd : fds) ::close(fd);
  cancel();
  receiver.join();
  if (!status.ok()) {
    std::fprintf(stderr, "receiver: %s\n", status.error().Message().c_str());
    std::exit(1);
  }
  Figures f;
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.records = want;
  f.bytes = want * RecordSize(packetSize);
  f.allocsPerRecord = static_cast<double>(allocs1 - allocs0) / static_cast<double>(want - half);
  return f;
}

// The baseline: the same bytes, read by one trivial loop per connection and
// written to a file with write(2).
Figures RunBaseline(const std::string& dir, size_t packetSize, size_t recordsPerSender) {
  std::string path = dir + "/base.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 16) != 0) {
    std::perror("baseline listen");
    std::exit(1);
  }
  const size_t block = std::min<size_t>(recordsPerSender, 20000);
  const size_t repeat = recordsPerSender / block;
  std::vector<std::string> blocks;
  for (int s = 0; s < kSenders; ++s) blocks.push_back(RecordBlock(s, packetSize, block));

  std::vector<std::thread> loops;
  std::atomic<uint64_t> copied{0};
  std::thread acceptor([&] {
    for (int s = 0; s < kSenders; ++s) {
      int c = ::accept(lfd, nullptr, nullptr);
      loops.emplace_back([&, c, s] {
        int out = ::open((dir + "/base" + std::to_string(s)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> buf(65536);
        for (;;) {
          ssize_t n = ::read(c, buf.data(), buf.size());
          if (n <= 0) break;
          if (::write(out, buf.data(), static_cast<size_t>(n)) != n) break;
          copied.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
        ::close(out);
        ::close(c);
      });
    }
  });
  std::vector<int> fds;
  for (int s = 0; s < kSenders; ++s) fds.push_back(Connect(path));
  acceptor.join();
  auto t0 = Clock::now();
  std::vector<std::thread> t;
  for (int s = 0; s < kSenders; ++s) t.emplace_back([&, s] { SendRepeatedly(fds[s], blocks[s], repeat); });
  for (auto& x : t) x.join();
  for (int fd : fds) ::close(fd);
  for (auto& l : loops) l.join();
  auto t1 = Clock::now();
  ::close(lfd);
  Figures f;
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.records = kSenders * block * repeat;
  f.bytes = copied.load();
  return f;
}

// Discards the compressed stream.
class NullSink : public s2::Sink {
 public:
  s2::Status Write(const uint8_t*, size_t) override { return {}; }
};

// MB/s of the S2 stream writer with `workers` workers over `data`, written
// in 640 KiB pieces as the backend's front buffer hands them on.
double S2WriterMBps(const std::string& data, unsigned workers) {
  s2::WriterOptions opt;
  opt.concurrency = workers;
  auto t0 = Clock::now();
  for (int round = 0; round < 4; ++round) {
    NullSink sink;
    s2::Writer w(&sink, opt);
    constexpr size_t kPiece = 640 << 10;
    for (size_t off = 0; off < data.size(); off += kPiece) {
      size_t n = std::min(kPiece, data.size() - off);
      if (!w.Write(reinterpret_cast<const uint8_t*>(data.data()) + off, n).ok()) std::exit(1);
    }
    if (!w.Close().ok()) std::exit(1);
  }
  return 4.0 * static_cast<double>(data.size()) / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
}

// MB/s of one thread running the raw block encoder over the same blocks.
double RawEncoderMBps(const std::string& data) {
  const size_t block = s2::kBlockSize;
  std::vector<uint8_t> out(s2::detail::MaxChunkLen(block));
  size_t sum = 0;
  auto t0 = Clock::now();
  for (int round = 0; round < 4; ++round) {
    for (size_t off = 0; off < data.size(); off += block) {
      size_t n = std::min(block, data.size() - off);
      sum += s2::detail::EncodeChunk(reinterpret_cast<const uint8_t*>(data.data()) + off, n, out.data());
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (sum == 0) std::exit(1);
  return 4.0 * static_cast<double>(data.size()) / secs / 1e6;
}

// Segment-like bytes: the records of the 1500-byte run as PCAP would hold
// them, with varying packet contents so that they compress as captures do.
std::string S2Data() {
  std::string out;
  out.reserve(64 << 20);
  uint64_t x = 88172645463325252ull;
  while (out.size() < (64u << 20)) {
    std::string rec = RecordBlock(static_cast<int>(out.size() % 4), 1500, 1);
    for (size_t i = 72; i < rec.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      if (x % 3 == 0) std::memcpy(&rec[i], &x, std::min<size_t>(8, rec.size() - i));
    }
    out += rec;
  }
  return out;
}

bool TakesDirectIO(const std::string& dir) {
  std::string path = dir + "/dio-probe";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_DIRECT, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

void RunIngest(size_t total, const std::string& parent) {
  std::printf("%-40s %10s %12s %12s %9s %14s\n", "run (4 senders, -fs direct)", "seconds", "MB/s",
              "records/s", "vs base", "allocs/record");
  for (size_t packetSize : {size_t{1500}, size_t{64}}) {
    size_t perSender = total / kSenders;
    if (packetSize == 1500) perSender = std::max<size_t>(perSender / 4, 1);
    std::string dirTmpl = parent + "/ingest-bench-XXXXXX";
    if (::mkdtemp(dirTmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    Figures base = RunBaseline(dirTmpl, packetSize, perSender);
    std::filesystem::remove_all(dirTmpl + "/base0");
    std::printf("%-40s %10.3f %12.1f %12.0f %9s %14s\n",
                (std::to_string(packetSize) + "-byte baseline write(2)").c_str(), base.seconds,
                base.MBps(), base.Rps(), "1.00", "-");
    struct Run {
      const char* io;
      int writers;
    } runs[] = {{"buffered", 1}, {"buffered", 2}, {"buffered", 4}, {"buffered", 8},
                {"direct", 1},   {"direct", 4},   {"direct", 8}};
    for (const auto& run : runs) {
      std::string d = dirTmpl + "/w" + std::to_string(run.writers) + run.io;
      std::filesystem::create_directories(d);
      std::string name = std::to_string(packetSize) + "-byte store, " +
                         (run.io == std::string("direct") ? "-io direct, " : "") + std::to_string(run.writers) +
                         " writer(s)";
      if (run.io == std::string("direct") && !TakesDirectIO(d)) {
        std::printf("%-40s (skipped: %s refuses O_DIRECT)\n", name.c_str(), parent.c_str());
        continue;
      }
      Figures f = RunStore(d, run.writers, packetSize, perSender, run.io);
      std::printf("%-40s %10.3f %12.1f %12.0f %9.2f %14.4f\n", name.c_str(), f.seconds, f.MBps(), f.Rps(),
                  f.MBps() / base.MBps(), f.allocsPerRecord);
      std::filesystem::remove_all(d);
    }
    std::filesystem::remove_all(dirTmpl);
  }
}

void RunS2() {
  std::string data = S2Data();
  double raw = RawEncoderMBps(data);
  std::printf("%-40s %12s %12s\n", "S2 compressor (64 KiB blocks)", "MB/s", "vs 1 raw");
  std::printf("%-40s %12.1f %12.2f\n", "raw block encoder, 1 thread", raw, 1.0);
  for (unsigned workers : {1u, 2u, 4u, 8u}) {
    double mbps = S2WriterMBps(data, workers);
    std::printf("%-40s %12.1f %12.2f\n", ("stream writer, " + std::to_string(workers) + " worker(s)").c_str(), mbps,
                mbps / raw);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  if (total < kSenders) total = kSenders;
  const std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty() && only != "ingest" && only != "s2") {
    std::fprintf(stderr, "usage: store_ingest_bench [records-per-run [ingest|s2]]\n");
    return 2;
  }
  indexer::RegisterStorage();
  base::SetLogLevel(base::Level::Warn);
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = tmp && *tmp ? tmp : "/tmp";

  if (only != "s2") RunIngest(total, parent);
  if (only.empty()) std::printf("\n");
  if (only != "ingest") RunS2();
  return 0;
}

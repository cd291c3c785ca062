// Ingest throughput of the write path, beside its baseline: the same bytes
// sent over a UNIX socket by 4 sender threads and written to files with
// plain write(2) by a trivial loop per connection. Also counts allocations
// per record in steady state with a counting global allocator.
//
//   store_ingest_bench [records-per-run]   (default 2000000; CI smoke: small)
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
#include "ingest/receiver.h"
#include "storage/registerstorage.h"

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

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutLe64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A block of framed one-packet records, UIDs in the Zeek style spread over
// every writer.
std::string RecordBlock(int sender, size_t packetSize, size_t records) {
  std::string out;
  std::string pkt(packetSize, 'p');
  for (size_t i = 0; i < records; ++i) {
    char uid[32] = {};
    std::snprintf(uid, sizeof uid, "C%03zuq%c8Hz1kF2Lw%02d", i % 997, static_cast<char>('A' + (i * 7 + sender) % 26), sender);
    out += "rull";
    PutLe32(out, static_cast<uint32_t>(48 + 24 + packetSize));
    PutLe32(out, 0);
    PutLe32(out, 1);
    out.append(uid, 32);
    PutLe64(out, 1700000000 + i / 1000);
    PutLe64(out, i % 1000000);
    PutLe32(out, static_cast<uint32_t>(packetSize));
    PutLe32(out, static_cast<uint32_t>(packetSize));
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

void SendAll(int fd, const std::string& data, size_t repeat) {
  for (size_t r = 0; r < repeat; ++r) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("send");
        std::exit(1);
      }
      done += static_cast<size_t>(n);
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
Figures RunStore(const std::string& dir, int writers, size_t packetSize, size_t recordsPerSender) {
  base::Configuration cfg = base::DefaultConfiguration();
  cfg.Root = dir + "/data";
  cfg.Mountpoints = {cfg.Root};
  cfg.PKTBind = dir + "/sock";
  cfg.NumWriters = writers;
  cfg.FlushInterval = std::chrono::seconds(30);
  cfg.RetrievalSla = std::chrono::seconds(60);
  cfg.Segments.MaxSizeBytes = int64_t{1} << 30;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status status;
  std::thread receiver([&, ctx = ctx] { status = store::StartPacketReceiver(ctx, cfg); });

  const size_t block = std::min<size_t>(recordsPerSender, 20000);
  const size_t repeat = recordsPerSender / block;
  std::vector<std::string> blocks;
  for (int s = 0; s < kSenders; ++s) blocks.push_back(RecordBlock(s, packetSize, block));
  std::vector<int> fds;
  for (int s = 0; s < kSenders; ++s) fds.push_back(Connect(cfg.PKTBind));
  auto& stats = store::Stats();

  // Warm-up: fill the pool and the buffers, open the segments.
  uint64_t base0 = stats.written.load();
  {
    std::vector<std::thread> t;
    for (int s = 0; s < kSenders; ++s) t.emplace_back([&, s] { SendAll(fds[s], blocks[s], 1); });
    for (auto& x : t) x.join();
    while (stats.written.load() - base0 < kSenders * block) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  uint64_t before = stats.written.load();
  uint64_t allocs0 = g_allocs.load();
  auto t0 = Clock::now();
  std::vector<std::thread> t;
  for (int s = 0; s < kSenders; ++s) t.emplace_back([&, s] { SendAll(fds[s], blocks[s], repeat); });
  for (auto& x : t) x.join();
  const uint64_t want = kSenders * block * repeat;
  while (stats.written.load() - before < want) std::this_thread::yield();
  auto t1 = Clock::now();
  uint64_t allocs1 = g_allocs.load();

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
  f.bytes = want * (48 + 24 + packetSize);
  f.allocsPerRecord = static_cast<double>(allocs1 - allocs0) / static_cast<double>(want);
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
  for (int s = 0; s < kSenders; ++s) t.emplace_back([&, s] { SendAll(fds[s], blocks[s], repeat); });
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

}  // namespace

int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  if (total < kSenders) total = kSenders;
  store::RegisterStorage();
  base::SetLogLevel(base::Level::Warn);
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = tmp && *tmp ? tmp : "/tmp";

  std::printf("%-34s %10s %12s %12s %9s %14s\n", "run (4 senders, direct, buffered)", "seconds", "MB/s",
              "records/s", "vs base", "allocs/record");
  for (size_t packetSize : {size_t{1500}, size_t{64}}) {
    size_t perSender = total / kSenders;
    if (packetSize == 1500) perSender = std::max<size_t>(perSender / 4, 1);
    std::string dirTmpl = parent + "/ingest-bench-XXXXXX";
    if (::mkdtemp(dirTmpl.data()) == nullptr) return 1;
    Figures base = RunBaseline(dirTmpl, packetSize, perSender);
    std::filesystem::remove_all(dirTmpl + "/base0");
    std::printf("%-34s %10.3f %12.1f %12.0f %9s %14s\n",
                (std::to_string(packetSize) + "-byte baseline write(2)").c_str(), base.seconds,
                base.MBps(), base.Rps(), "1.00", "-");
    for (int writers : {1, 4}) {
      std::string d = dirTmpl + "/w" + std::to_string(writers);
      std::filesystem::create_directories(d);
      Figures f = RunStore(d, writers, packetSize, perSender);
      std::printf("%-34s %10.3f %12.1f %12.0f %9.2f %14.4f\n",
                  (std::to_string(packetSize) + "-byte store, " + std::to_string(writers) + " writer(s)").c_str(),
                  f.seconds, f.MBps(), f.Rps(), f.MBps() / base.MBps(), f.allocsPerRecord);
      std::filesystem::remove_all(d);
    }
    std::filesystem::remove_all(dirTmpl);
  }
  return 0;
}

// The handler path without the network: reflection alone, and the real
// handler loop (hand-over queue, reflection, send, buffer recycling) fed by
// one forwarder. Counts heap allocations per frame: the goal is none.
// Rates on a real interface come from netns_bench.sh.
#include <pcap/pcap.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "capture.h"
#include "channel.h"
#include "reflect.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
}

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace parrystep {
namespace {

// A GENEVE frame of `size` bytes (at least 64): Ethernet, IPv4, UDP 6081,
// an 8-byte GENEVE header and filler for the inner frame.
std::vector<uint8_t> genevFrame(std::size_t size) {
  std::vector<uint8_t> f(size, 0x5a);
  const uint8_t head[] = {0x02, 0, 0, 0, 0, 0x0b, 0x02, 0, 0, 0, 0, 0x0a, 0x08, 0x00,
                          0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 17, 0, 0,
                          192, 0, 2, 2, 192, 0, 2, 1,
                          0xc7, 0x38, 0x17, 0xc1, 0, 0, 0, 0,
                          0, 0, 0x65, 0x58, 0, 0, 42, 0};
  std::copy(std::begin(head), std::end(head), f.begin());
  const std::size_t ipLen = size - kEthernetHeaderLen;
  f[16] = static_cast<uint8_t>(ipLen >> 8);
  f[17] = static_cast<uint8_t>(ipLen);
  const std::size_t udpLen = ipLen - 20;
  f[38] = static_cast<uint8_t>(udpLen >> 8);
  f[39] = static_cast<uint8_t>(udpLen);
  return f;
}

void BM_Reflect(benchmark::State& state) {
  const auto frame = genevFrame(static_cast<std::size_t>(state.range(0)));
  Reflector r;
  r.reflect(frame);
  const uint64_t before = gAllocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.reflect(frame));
    benchmark::ClobberMemory();
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["allocs_per_frame"] = static_cast<double>(gAllocs.load() - before) / frames;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Reflect)->Arg(64)->Arg(512)->Arg(1500)->Arg(9000);

// The real pktHandler tasks on handles that cannot send (a dead pcap handle
// refuses every send at once), so the figure is the handlers' own cost.
void BM_HandlerLoop(benchmark::State& state) {
  const int handlers = static_cast<int>(state.range(0));
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  std::vector<std::unique_ptr<CaptureHandle>> handles;
  handles.push_back(std::make_unique<CaptureHandle>(dead));
  Rendezvous<PacketWrapper> handover;
  FramePool pool(4096);
  const auto frame = genevFrame(512);
  std::stop_source stop;
  std::vector<std::jthread> tasks;
  for (int i = 0; i < handlers; ++i) {
    tasks.emplace_back(pktHandler, stop.get_token(), std::cref(handles), std::ref(handover), false);
  }
  auto feed = [&] {
    FramePtr f = pool.acquire();
    f->bytes.assign(frame.begin(), frame.end());
    handover.send(PacketWrapper{0, std::move(f)}, stop.get_token());
  };
  // Warm-up: a buffer for every frame that can be in flight, and every
  // handler's reflector made.
  {
    std::vector<FramePtr> warm;
    for (int i = 0; i < handlers + 16; ++i) {
      warm.push_back(pool.acquire());
      warm.back()->bytes.assign(frame.begin(), frame.end());
    }
  }
  for (int i = 0; i < handlers * 4 + 64; ++i) feed();
  const uint64_t before = gAllocs.load();
  for (auto _ : state) feed();
  const uint64_t allocs = gAllocs.load() - before;
  stop.request_stop();
  tasks.clear();
  const double frames = static_cast<double>(state.iterations());
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / frames;
}
BENCHMARK(BM_HandlerLoop)->Arg(1)->Arg(100)->UseRealTime();

}  // namespace
}  // namespace parrystep

BENCHMARK_MAIN();

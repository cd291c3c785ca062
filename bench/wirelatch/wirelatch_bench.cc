// Events per second from a publisher to one subscribed peer on loopback:
// through libwirelatch, and, in the same run, through a plain Broker endpoint
// with the library's default configuration (one scheduler thread, work
// sharing) publishing the same events, which is the figure to match; each in
// plain text and with anonymous TLS (wirelatch's own TLS layer beside the
// peer library's).
//
// Both sides share the machine with the peer, so the ratio is only as steady
// as the host; for a figure use repetitions in random order:
//   wirelatch_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <broker/configuration.hh>
#include <broker/endpoint.hh>
#include <broker/status_subscriber.hh>
#include <broker/subscriber.hh>
#include <broker/zeek.hh>
#include <caf/atom.hpp>

#include "loopback.h"
#include "wirelatch/wirelatch.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTopic = "wl/bench";
constexpr const char* kEvent = "wl_bench_event";
constexpr const char* kValue = "CHhAvVGS1DHFjwGM9,10.0.0.1,49152,10.0.0.2,443";
constexpr std::size_t kBatch = 20000;

using wltest::freePort;

broker::configuration plainConfig(bool ssl = false) {
  broker::broker_options opts;
  opts.disable_ssl = !ssl;
  opts.ignore_broker_conf = true;
  broker::configuration cfg{opts};
  return cfg;
}

// The receiving side: one peer endpoint subscribed to the topic.
class Sink {
 public:
  explicit Sink(bool ssl = false)
      : ep_(plainConfig(ssl)),
        sub_(ep_.make_subscriber({kTopic}, 4 * kBatch)),
        status_(ep_.make_status_subscriber(true)) {}

  // Peers and waits until events flow; the reason when they do not.
  template <class Publish>
  std::string prepare(uint16_t port, Publish publish) {
    try {
      peerWith(port);
      warmUp(publish);
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  void peerWith(uint16_t port) {
    ep_.peer_nosync("127.0.0.1", port, broker::timeout::seconds(0));
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto v = status_.get(100ms);
      if (auto* st = broker::get_if<broker::status>(v);
          st != nullptr && st->code() == broker::sc::peer_added)
        return;
      if (broker::get_if<broker::error>(v) != nullptr) break;
    }
    throw std::runtime_error("peering failed");
  }

  // Publishes until the subscription has reached the publisher, then drains.
  template <class Publish>
  void warmUp(Publish publish) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      publish();
      if (sub_.get(100ms)) {
        std::this_thread::sleep_for(200ms);
        sub_.poll();
        return;
      }
    }
    throw std::runtime_error("no event reached the peer");
  }

  // Waits for n events; false when they did not all come within the timeout.
  bool await(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (n > 0) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      n -= sub_.get(n, std::chrono::duration_cast<std::chrono::milliseconds>(left)).size();
    }
    return true;
  }

 private:
  broker::endpoint ep_;
  broker::subscriber sub_;
  broker::status_subscriber status_;
};

template <class Publish>
void runBatches(benchmark::State& state, Sink& sink, Publish publish) {
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) publish();
    if (!sink.await(kBatch)) {
      state.SkipWithError("events lost or stalled");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}

// state.range(0): 1 for anonymous TLS, which wirelatch carries through its
// own TLS layer and the plain endpoint through the peer library's.
void BM_Wirelatch(benchmark::State& state) {
  const bool ssl = state.range(0) != 0;
  for (const char* v : {"WIRELATCH_ENABLE_SSL", "WIRELATCH_MAX_THREADS", "WIRELATCH_SCHED_POLICY"})
    ::unsetenv(v);
  if (ssl) ::setenv("WIRELATCH_ENABLE_SSL", "", 1);
  uint16_t port = freePort();
  broker_endpoint_wrapper* h = wirelatch_init("127.0.0.1", port);
  ::unsetenv("WIRELATCH_ENABLE_SSL");
  if (!wirelatch_ready(h)) {
    state.SkipWithError(wirelatch_get_error(h));
    wirelatch_fini(h);
    return;
  }
  {
    Sink sink(ssl);
    auto publish = [h] { wirelatch_publish(h, kEvent, kTopic, kValue); };
    if (auto err = sink.prepare(port, publish); !err.empty())
      state.SkipWithError(err.c_str());
    else
      runBatches(state, sink, publish);
  }
  wirelatch_fini(h);
}

void BM_PlainBrokerEndpoint(benchmark::State& state) {
  const bool ssl = state.range(0) != 0;
  auto cfg = plainConfig(ssl);
  cfg.set("scheduler.max-threads", std::size_t{1});
  cfg.set("scheduler.policy", caf::atom("sharing"));
  broker::endpoint ep{std::move(cfg)};
  uint16_t port = ep.listen("127.0.0.1", 0);
  if (port == 0) {
    state.SkipWithError("listen failed");
    return;
  }
  Sink sink(ssl);
  auto publish = [&ep] {
    ep.publish(kTopic, broker::zeek::Event(kEvent, {std::string(kValue)}));
  };
  if (auto err = sink.prepare(port, publish); !err.empty())
    state.SkipWithError(err.c_str());
  else
    runBatches(state, sink, publish);
}

BENCHMARK(BM_PlainBrokerEndpoint)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Wirelatch)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the library's rate as a share of the plain endpoint's, from the
// median of each benchmark's repetitions in this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      rates_[r.run_name.function_name + "/" + r.run_name.args].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto median = [&](const std::string& name) {
      auto it = rates_.find(name);
      if (it == rates_.end() || it->second.empty()) return 0.0;
      auto v = it->second;
      std::sort(v.begin(), v.end());
      return v.size() % 2 == 1 ? v[v.size() / 2]
                               : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    for (const char* args : {"tls:0", "tls:1"}) {
      double lib = median(std::string("BM_Wirelatch/") + args);
      double plain = median(std::string("BM_PlainBrokerEndpoint/") + args);
      if (lib > 0 && plain > 0)
        std::printf("%s: wirelatch %.0f events/s, plain endpoint %.0f events/s: %.1f%% (goal >= 90%%)\n",
                    args[4] == '1' ? "anonymous TLS" : "plain text", lib, plain, 100.0 * lib / plain);
    }
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

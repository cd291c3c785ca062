// Internals of the wirelatch handle, shared by the library and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <broker/configuration.hh>
#include <broker/endpoint.hh>

struct broker_endpoint_wrapper;

namespace wirelatch {

// What the environment asks of one endpoint, read once per handle.
struct Settings {
  bool ssl = false;
  std::size_t max_threads = 1;
  bool stealing = false;
  // Certificate-based peer authentication; all empty means anonymous SSL.
  std::string certificate;
  std::string key;
  std::string cafile;
  std::string passphrase;
};

// Reads a thread count the way the variable has always been read (leading
// blanks and a sign, digits up to the first non-digit, narrowed to 32 bits),
// then lifts anything below 1 to 1: with no worker thread the scheduler never
// runs the endpoint, so nothing is delivered and teardown waits for ever.
std::size_t parseMaxThreads(const char* text);

Settings settingsFromEnvironment();

// With SSL on, the authentication variables that are set but incomplete:
// a text naming the missing ones, empty when none or all three are set.
std::string missingCredentials(const Settings& s);

broker::configuration makeConfiguration(const Settings& s);

// How long wirelatch_fini waits for the endpoint's teardown.
constexpr std::chrono::milliseconds kShutdownLimit{10000};

// How long wirelatch_fini lets the endpoint hand what was published to its
// peers, then how long the core has at least for its own shutdown once they
// have, and how long it waits for the network layer to close, ahead of the
// teardown.
constexpr std::chrono::milliseconds kDrainLimit{1000};
constexpr std::chrono::milliseconds kShutdownGrace{100};
constexpr std::chrono::milliseconds kNetworkCloseLimit{1000};

class Delivery;

// Waits until the endpoint's core has sent everything published so far to
// each of its peers and each has acknowledged all of it, looking at the
// core every few milliseconds (and moving on at each look what waits for
// the peers, and what the core holds back for a fuller batch). False when
// `until` came first.
bool handOver(Delivery& delivery, std::chrono::steady_clock::time_point until);

// Ends what peers can hold of the endpoint, so that nothing a peer does,
// such as peering again and again or taking nothing, keeps the teardown
// waiting: the peers are given kDrainLimit to take what was published
// (handOver), then the core stops as Broker's teardown stops it; then the
// listener closes (the port is free again), every peer connection closes
// (one whose peer takes nothing after kCloseGrace), and a core still
// waiting for its peers is ended.
void endPeering(broker::endpoint& ep, Delivery& delivery);

// How long a TLS peer has from its connection to the end of its handshake.
constexpr std::chrono::milliseconds kHandshakeLimit{10000};

// The actor system of an endpoint keeps its logger alive through a
// reference held by the thread that made the system (and by any thread that
// has waited on one of its actors), and its teardown waits until the logger
// is gone: made on one thread and torn down on another while the first one
// lives, it never ends. Drops the calling thread's reference when it is
// this endpoint's.
void releaseThreadLogger(broker::endpoint& ep);

// Runs the teardown of `endpoint` on a thread of its own and waits for it at
// most `limit`. True when it finished; false when it is still running: the
// thread then keeps the endpoint and frees it if the teardown ever ends.
bool shutDownWithin(std::unique_ptr<broker::endpoint> endpoint, std::chrono::milliseconds limit);

// Tears the handle's endpoint down (when it has one), waiting for it at
// most the handle's shutdown_limit; past that, says so on standard error
// and leaves it to finish on a thread of its own (shutDownWithin).
void tearDown(broker_endpoint_wrapper& handle);

}  // namespace wirelatch

struct broker_endpoint_wrapper {
  std::unique_ptr<broker::endpoint> endpoint;
  // The endpoint's queues for its peers; null when `endpoint` is.
  std::shared_ptr<wirelatch::Delivery> delivery;
  std::string error;
  // Tests shorten these; callers of the C interface cannot change them.
  std::chrono::milliseconds shutdown_limit = wirelatch::kShutdownLimit;
  std::shared_ptr<std::atomic<std::chrono::milliseconds::rep>> handshake_limit =
      std::make_shared<std::atomic<std::chrono::milliseconds::rep>>(
          wirelatch::kHandshakeLimit.count());
};

#include "wirelatch/wirelatch.h"

#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <broker/core_actor.hh>
#include <broker/zeek.hh>
#include <caf/actor_ostream.hpp>
#include <caf/atom.hpp>
#include <caf/io/middleman.hpp>
#include <caf/logger.hpp>
#include <caf/scoped_actor.hpp>

#include "delivery.h"
#include "endpoint.h"
#include "network.h"
#include "networkclose.h"
#include "tlscontext.h"

namespace wirelatch {

namespace {

constexpr const char* kNoEndpoint = "endpoint creation failed";

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string missingCredentials(const Settings& s) {
  if (s.certificate.empty() && s.key.empty() && s.cafile.empty() && s.passphrase.empty()) return {};
  // Broker refuses a certificate without its key and the reverse, and
  // without a CA file no peer's certificate can be checked, so every peer
  // would be turned away: all three are needed, or none.
  std::vector<const char*> missing;
  if (s.certificate.empty()) missing.push_back("WIRELATCH_SSL_CERTIFICATE");
  if (s.key.empty()) missing.push_back("WIRELATCH_SSL_KEY");
  if (s.cafile.empty()) missing.push_back("WIRELATCH_SSL_CAFILE");
  if (missing.empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i)
    names += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + std::string(missing[i]);
  return names + (missing.size() == 1 ? " is" : " are") +
         " not set: certificate authentication needs WIRELATCH_SSL_CERTIFICATE, "
         "WIRELATCH_SSL_KEY and WIRELATCH_SSL_CAFILE";
}

std::size_t parseMaxThreads(const char* text) {
  if (text == nullptr) return 1;
  // strtol gives the same reading as atoi for every in-range value and a
  // defined one (clamped to long) beyond it; the narrowing keeps atoi's
  // wrap-around on this platform.
  long wide = std::strtol(text, nullptr, 10);
  auto narrow = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
  return narrow < 1 ? 1 : static_cast<std::size_t>(narrow);
}

Settings settingsFromEnvironment() {
  Settings s;
  s.ssl = std::getenv("WIRELATCH_ENABLE_SSL") != nullptr;
  s.max_threads = parseMaxThreads(std::getenv("WIRELATCH_MAX_THREADS"));
  const char* policy = std::getenv("WIRELATCH_SCHED_POLICY");
  s.stealing = policy != nullptr && std::string(policy) == "stealing";
  s.certificate = envOrEmpty("WIRELATCH_SSL_CERTIFICATE");
  s.key = envOrEmpty("WIRELATCH_SSL_KEY");
  s.cafile = envOrEmpty("WIRELATCH_SSL_CAFILE");
  s.passphrase = envOrEmpty("WIRELATCH_SSL_PASSPHRASE");
  return s;
}

broker::configuration makeConfiguration(const Settings& s) {
  broker::broker_options opts;
  opts.disable_ssl = !s.ssl;
  // Peers of this endpoint are independent consumers; relaying one peer's
  // messages to another would let any peer publish through the sensor.
  opts.forward = false;
  // A "broker.conf" in whatever directory the host runs in must not
  // reconfigure (or undo the settings of) an endpoint inside the host.
  opts.ignore_broker_conf = true;
  broker::configuration cfg{opts};
  // The host's standard streams belong to the host: Broker's console log
  // quotes what peers send.
  cfg.set("logger.console", caf::atom("none"));
  // Broker 1.4 runs on CAF 0.17, whose scheduler keys carry no "caf." prefix
  // (CAF rejects "caf.scheduler.*" there and keeps its defaults). These two
  // keys carry the thread count and the work-sharing/stealing choice.
  cfg.set("scheduler.max-threads", s.max_threads);
  cfg.set("scheduler.policy",
          s.stealing ? caf::atom("stealing") : caf::atom("sharing"));
  if (s.ssl) {
    // Any of these switches CAF's OpenSSL layer from anonymous ciphers to
    // certificate checks in both directions.
    cfg.openssl_certificate = s.certificate;
    cfg.openssl_key = s.key;
    cfg.openssl_cafile = s.cafile;
    cfg.openssl_passphrase = s.passphrase;
  }
  return cfg;
}

namespace {

struct Shutdown {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

// Keeps this library (and so Broker and CAF) loaded for the rest of the
// process: a teardown left running must never find its code unmapped by a
// dlclose of the host.
void pinLibrary() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&wirelatch_fini), &info) != 0 && info.dli_fname != nullptr)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// What one look at the core's streams saw: empty until the core has taken it.
struct HandOverLook {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<bool> handedOver;
};

// Whether `m` has sent all it took and had every batch acknowledged; with
// no path it holds nothing for anyone.
bool handedOver(const caf::downstream_manager& m) { return m.num_paths() == 0 || m.clean(); }

// How often the core is looked at while peers still have to take what was
// published; each look costs the core one message.
constexpr std::chrono::milliseconds kLookInterval{2};

}  // namespace

bool handOver(Delivery& delivery, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto look = std::make_shared<HandOverLook>();
    onCore(delivery.core(), [look, d = delivery.shared_from_this()](broker::core_manager& streams) {
      d->balance(streams, false);
      // Fewer events than a full batch would wait for the core's next tick,
      // and the shutdown drops what is still waiting: they go now, as far
      // as each peer's credit reaches.
      streams.out().force_emit_batches();
      const bool done = handedOver(streams.peer_manager()) &&
                        handedOver(streams.worker_manager()) &&
                        handedOver(streams.store_manager());
      {
        std::lock_guard<std::mutex> lock(look->mutex);
        look->handedOver = done;
      }
      look->answered.notify_all();
    });
    std::unique_lock<std::mutex> lock(look->mutex);
    if (!look->answered.wait_until(lock, until, [&] { return look->handedOver.has_value(); }))
      return false;
    if (*look->handedOver) return true;
    lock.unlock();
    if (Clock::now() + kLookInterval >= until) return false;
    std::this_thread::sleep_for(kLookInterval);
  }
}

void endPeering(broker::endpoint& ep, Delivery& delivery) {
  const auto until = Clock::now() + kDrainLimit;
  // A peer that falls behind now is not unpeered: its connection is closed
  // with the others.
  delivery.closing();
  handOver(delivery, until);
  onCore(delivery.core(), [d = delivery.shared_from_this()](broker::core_manager&) {
    d->reportDropped();
  });
  caf::scoped_actor self{ep.system(), true};
  self->monitor(ep.core());
  // Broker's own shutdown message ends the peerings and then the core; what
  // its streams still held would be dropped, so it comes only once the
  // peers have taken everything, or the time for that is up.
  self->send(ep.core(), broker::atom::shutdown_v);
  bool ended = false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  self->receive([&](const caf::down_msg&) { ended = true; },
                caf::after(std::max(left, kShutdownGrace)) >> [] {});
  closeNetwork(ep.system(), kNetworkCloseLimit);
  if (ended) return;
  // Streams to a peer that left half-way through its peering keep the core
  // waiting for them for ever; with no peer left, nothing is lost by ending
  // it with them.
  self->send_exit(ep.core(), caf::exit_reason::kill);
  self->receive([](const caf::down_msg&) {}, caf::after(kNetworkCloseLimit) >> [] {});
}

void releaseThreadLogger(broker::endpoint& ep) {
  if (caf::logger::current_logger() == &ep.system().logger())
    caf::logger::set_current_actor_system(nullptr);
}

bool shutDownWithin(std::unique_ptr<broker::endpoint> endpoint,
                    std::chrono::milliseconds limit) {
  auto tearDown = [](broker::endpoint* ep) {
    try {
      delete ep;
    } catch (...) {
    }
  };
  auto state = std::make_shared<Shutdown>();
  broker::endpoint* ep = endpoint.release();
  try {
    // Broker's teardown waits until every actor of the endpoint has ended,
    // which a peer can put off for ever; the host must get its thread back.
    std::thread([state, ep, tearDown] {
      tearDown(ep);
      std::lock_guard<std::mutex> lock(state->mutex);
      state->done = true;
      state->finished.notify_all();
    }).detach();
  } catch (...) {
    // No thread to be had: tear down here, as long as it takes.
    tearDown(ep);
    return true;
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  if (state->finished.wait_for(lock, limit, [&] { return state->done; })) return true;
  pinLibrary();
  return false;
}

void tearDown(broker_endpoint_wrapper& handle) {
  if (!handle.endpoint) return;
  releaseThreadLogger(*handle.endpoint);
  if (!shutDownWithin(std::move(handle.endpoint), handle.shutdown_limit)) {
    std::fprintf(stderr,
                 "wirelatch: the endpoint did not shut down within %lld ms; it is left to "
                 "finish on its own threads\n",
                 static_cast<long long>(handle.shutdown_limit.count()));
    std::fflush(stderr);
  }
}

namespace {

// Drops, at the end of wirelatch_init, what the calling thread holds of the
// handle's endpoint.
struct ThreadLoggerRelease {
  broker_endpoint_wrapper*& handle;
  ~ThreadLoggerRelease() {
    if (handle != nullptr && handle->endpoint) releaseThreadLogger(*handle->endpoint);
  }
};

}  // namespace

}  // namespace wirelatch

extern "C" {

broker_endpoint_wrapper* wirelatch_init(const char* address, uint16_t port) {
  if (address == nullptr) return nullptr;
  broker_endpoint_wrapper* h = nullptr;
  try {
    h = new broker_endpoint_wrapper;
    wirelatch::ThreadLoggerRelease release{h};
    auto settings = wirelatch::settingsFromEnvironment();
    // Broker would throw from its constructor here, leaving no handle to
    // say which setting is missing; the handle carries that instead and
    // has no endpoint.
    if (settings.ssl) {
      h->error = wirelatch::missingCredentials(settings);
      if (!h->error.empty()) return h;
    }
    h->endpoint = std::make_unique<broker::endpoint>(
        wirelatch::makeConfiguration(settings));
    h->error.clear();
    auto* core = wirelatch::coreActor(h->endpoint->core());
    if (core == nullptr) {
      h->error = "the endpoint has no core";
      return h;
    }
    h->delivery = std::make_shared<wirelatch::Delivery>(core);
    // An actor that receives a message it has no handler for prints it,
    // peer-chosen text and all, on the host's standard output. Every actor
    // of this endpoint prints nowhere; this goes out before the endpoint
    // listens, so no peer's message can be printed ahead of it.
    caf::actor_ostream::redirect_all(h->endpoint->system(), "/dev/null");
    // The core's first task puts the handler of its tasks in place: no
    // message the core does not know is printed from then on. Without it
    // no task runs, so no bound holds: such an endpoint is not kept.
    h->error = wirelatch::takeCoreHandler(h->endpoint->system(), core);
    if (!h->error.empty()) {
      h->delivery.reset();
      wirelatch::tearDown(*h);
      return h;
    }
    // The peer library would load these files only when a peer connects,
    // and a file it cannot load would then end the host process on its
    // network thread. They are loaded once, here, and a bad file or
    // passphrase becomes this handle's error.
    std::shared_ptr<wirelatch::TlsContext> tls;
    if (settings.ssl) {
      tls = wirelatch::makeTlsContext(
          {settings.certificate, settings.key, settings.cafile, settings.passphrase}, h->error);
      if (!tls) {
        if (h->error.empty()) h->error = "cannot set up TLS";
        return h;
      }
    }
    // endpoint::listen only answers 0 on failure; publishing the core actor
    // ourselves keeps CAF's error, which says why (port taken, bad address).
    auto& ep = *h->endpoint;
    const char* in = *address != '\0' ? address : nullptr;
    caf::expected<uint16_t> bound =
        tls ? wirelatch::listenTls(ep.system(), ep.core(), std::move(tls), port, in,
                                   h->handshake_limit)
            : ep.system().middleman().publish(ep.core(), port, in, true);
    if (!bound) {
      h->error = ep.system().render(bound.error());
      // An error CAF renders as nothing must still read as a failure.
      if (h->error.empty()) h->error = "listen failed";
    } else {
      wirelatch::settleNetwork(ep.system(), wirelatch::kNetworkCloseLimit);
    }
    return h;
  } catch (const std::exception& e) {
    if (h != nullptr && h->endpoint) {
      h->error = e.what();
      if (h->error.empty()) h->error = "listen failed";
      return h;
    }
  } catch (...) {
    if (h != nullptr && h->endpoint) {
      h->error = "listen failed";
      return h;
    }
  }
  delete h;
  return nullptr;
}

bool wirelatch_ready(const broker_endpoint_wrapper* handle) {
  return handle != nullptr && handle->error.empty();
}

const char* wirelatch_get_error(const broker_endpoint_wrapper* handle) {
  if (handle == nullptr) return wirelatch::kNoEndpoint;
  return handle->error.c_str();
}

void wirelatch_fini(broker_endpoint_wrapper* handle) {
  if (handle == nullptr) return;
  if (handle->endpoint) {
    try {
      if (handle->delivery) wirelatch::endPeering(*handle->endpoint, *handle->delivery);
    } catch (...) {
    }
  }
  wirelatch::tearDown(*handle);
  delete handle;
}

void wirelatch_publish(broker_endpoint_wrapper* handle, const char* event_name,
                       const char* topic, const char* value) {
  if (handle == nullptr || !handle->endpoint || event_name == nullptr ||
      topic == nullptr || value == nullptr)
    return;
  try {
    broker::zeek::Event ev(event_name, broker::vector{std::string(value)});
    if (handle->delivery)
      handle->delivery->publish(broker::make_data_message(broker::topic(topic), ev.move_data()));
  } catch (...) {
  }
}

}  // extern "C"

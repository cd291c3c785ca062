// The run modes that start several components in one task group ("allinone",
// "tryout") and the janitor on its own. A group's tasks share one context:
// a signal, or the first task that fails, ends it for all of them.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/delay.h"
#include "base/log.h"
#include "base/plainlog.h"
#include "base/taskgroup.h"
#include "base/valuefmt.h"
#include "commands.h"
#include "index/registerstorage.h"
#include "ingest/receiver.h"
#include "ingest/socket.h"
#include "ingest/tryout.h"
#include "janitor/diskusage.h"
#include "janitor/janitor.h"
#include "http/server.h"
#include "metric/server.h"
#include "retrieval/finder.h"
#include "retrieval/httpapi.h"
#include "roles.h"
#include "tier/sync.h"

namespace skerrow {

namespace {

// SIGINT and SIGTERM are blocked in every thread for the whole run, so they
// are only ever taken by the watcher below and never end the process.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Ends the run on the first signal; returns success when the group ends
// without one. Its error ends the group before anything else can fail, so
// the run's error is the signal's; the outer context is cancelled after.
base::Status WatchSignals(const base::Context& ctx, const sigset_t& set, const char* error) {
  while (!ctx.Done()) {
    timespec wait{0, 200 * 1000 * 1000};
    int sig = ::sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) {
      base::Log().Debug().Int("signal", sig).Msg("Signal received, exiting");
      return base::Error(error);
    }
  }
  return base::Ok();
}

// What a run holds for itself alone: its ports, its roles on the mount
// points and its packet socket.
struct Claims {
  std::shared_ptr<http::BoundPort> http, metrics;
  std::unique_ptr<base::HeldRoles> roles;
  std::unique_ptr<ingest::Listener> packets;
};

// Takes the run's exclusive resources in one fixed order (HTTP port,
// metrics port, roles, packet socket) before anything that other stores
// share is opened or changed (the socket replaced, stale markers removed, a
// day database opened, a janitor cycle run): a run that cannot have them
// all ends having changed none of the files another store serves, and of
// two runs started at once one always gets all it needs. Failures read as
// the task that owns the resource would have reported them.
base::Result<std::shared_ptr<Claims>> Claim(const base::Configuration& cfg, bool allinone,
                                            const char* receiver, const base::Logger& log) {
  auto c = std::make_shared<Claims>();
  if (allinone && !cfg.HTTPBind.empty()) {
    auto p = http::BoundPort::Listen(cfg.HTTPBind);
    if (!p.ok()) {
      base::Error e = base::Wrapf(p.error(), "HTTP server ListenAndServe {}", p.error());
      log.Error().Err(e).Msg("StartHTTP");
      return base::Errorf("StartHTTP: {}", e.Message());
    }
    c->http = *p;
  }
  if (cfg.PrometheusEnable) {
    auto p = http::BoundPort::Listen(cfg.PrometheusBind);
    if (!p.ok()) {
      base::Error e = base::Wrapf(p.error(), "metrics server error: {}", p.error());
      base::Log().Info().Err(e).Msg("Error received in metricsCollectors metric pipeline.");
      e = base::Wrapf(e, "metrics error: {}", e);
      log.Error().Err(e).Msg("Metrics");
      return base::Errorf("metrics: {}", e.Message());
    }
    c->metrics = *p;
  }
  // The try-out receiver writes nothing on the root: it holds no role
  // there, and makes no file or directory in it.
  if (allinone) {
    std::vector<Role> roles = {Role::Receiver, Role::Janitor};
    if (!cfg.HTTPBind.empty() && retrieval::IndexesInBackground(cfg.Finder)) roles.push_back(Role::Indexer);
    Role failed = Role::Receiver;
    auto held = TakeRunRoles(cfg, roles, &failed);
    if (!held.ok()) {
      const base::Error& e = held.error();
      switch (failed) {
        case Role::Receiver:
          log.Error().Err(e).Msg(receiver);
          return base::Errorf("{}: {}", receiver, e.Message());
        case Role::Janitor:
          return base::Errorf("Janitor: {}", e.Message());
        case Role::Indexer:
          log.Error().Err(e).Msg("StartHTTP");
          return base::Errorf("StartHTTP: {}", e.Message());
      }
      return e;
    }
    c->roles = std::move(*held);
  }
  auto l = ingest::initSocket(cfg);
  if (!l.ok()) {
    log.Error().Err(l.error()).Msg(receiver);
    return base::Errorf("{}: {}", receiver, l.error().Message());
  }
  c->packets = std::move(*l);
  return c;
}

// Starts the metrics task and returns once its collector is in the list,
// so that no emitter walks the list while it grows.
void StartMetrics(base::TaskGroup& group, const base::Configuration& cfg, const base::Logger& log,
                  std::shared_ptr<http::BoundPort> bound) {
  auto ready = std::make_shared<std::promise<void>>();
  auto done = ready->get_future();
  group.Start([&group, cfg, log, ready, bound]() -> base::Status {
    std::once_flag once;
    metric::MetricsServerHooks hooks;
    hooks.bound = bound;
    hooks.setupComplete = [&] { std::call_once(once, [&] { ready->set_value(); }); };
    base::Status s = metric::StartMetricsCollection(Version(), group.context(), cfg, hooks);
    std::call_once(once, [&] { ready->set_value(); });
    if (!s.ok()) {
      log.Error().Err(s.error()).Msg("Metrics");
      return base::Errorf("metrics: {}", s.error().Message());
    }
    return base::Ok();
  });
  done.wait();
}

}  // namespace

base::Status AllInOneMain(base::Configuration cfg, std::vector<std::string>) {
  indexer::RegisterStorage();
  // Beside a running store nothing may start: its finder would take the
  // other store's queued indexes, its janitor work on the same files.
  BASE_RETURN_IF_ERROR(ingest::CheckSocket(cfg));
  const base::Configuration shared = cfg;
  sigset_t signals = BlockStopSignals();
  auto claims = Claim(shared, true, "StartPacketReceiver", base::Log());
  if (!claims.ok()) {
    base::Log().Error().Err(claims.error()).Msg("allinone");
    base::Log().Info().Msg("allinone exiting");
    return claims.error();
  }
  auto [outer, cancelOuter] = base::WithCancel(base::Context::Background());
  base::Status result;
  {
    base::TaskGroup group(outer);
    const base::Context& ctx = group.context();
    const base::Logger& log = base::Log();
    std::shared_ptr<Claims> held = *claims;
    group.Start([&ctx, signals] { return WatchSignals(ctx, signals, "Signal received, exiting"); });
    StartMetrics(group, shared, log, held->metrics);
    group.Start([&ctx, shared, log, held]() -> base::Status {
      base::Status s = ingest::StartPacketReceiverOn(ctx, shared, std::move(held->packets));
      if (!s.ok()) {
        log.Error().Err(s.error()).Msg("StartPacketReceiver");
        return base::Errorf("StartPacketReceiver: {}", s.error().Message());
      }
      return base::Ok();
    });
    group.Start([&ctx, shared, log, held]() -> base::Status {
      retrieval::ServerSettings settings;
      settings.bound = held->http;
      base::Status s = retrieval::StartHTTPWith(ctx, shared, settings);
      if (!s.ok()) {
        log.Error().Err(s.error()).Msg("StartHTTP");
        return base::Errorf("StartHTTP: {}", s.error().Message());
      }
      return base::Ok();
    });
    group.Start([&ctx, shared]() -> base::Status {
      base::Status s = janitor::NewJanitor(shared)->Run(ctx);
      if (!s.ok()) return base::Errorf("Janitor: {}", s.error().Message());
      return base::Ok();
    });
    if (!shared.OS.Bucket.empty()) {
      group.Start([&ctx, shared] { return tier::RunUploaderTask(shared, ctx); });
    }
    result = group.Wait();
  }
  if (!result.ok()) base::Log().Error().Err(result.error()).Msg("allinone");
  base::Log().Info().Msg("allinone exiting");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  cancelOuter();
  return result;
}

base::Status TryoutMain(base::Configuration cfg, std::vector<std::string>) {
  indexer::RegisterStorage();
  BASE_RETURN_IF_ERROR(ingest::CheckSocket(cfg));
  base::Logger log = base::Log().With("component", "tryout");
  const base::Configuration shared = cfg;
  sigset_t signals = BlockStopSignals();
  auto claims = Claim(shared, false, "StartDryModePacketReceiver", log);
  if (!claims.ok()) {
    log.Error().Err(claims.error()).Msg("error received tryout");
    log.Info().Msg("tryout exiting");
    return claims.error();
  }
  auto [outer, cancelOuter] = base::WithCancel(base::Context::Background());
  base::Status result;
  {
    base::TaskGroup group(outer);
    const base::Context& ctx = group.context();
    std::shared_ptr<Claims> held = *claims;
    group.Start([&ctx, signals] { return WatchSignals(ctx, signals, "signal received, exiting"); });
    StartMetrics(group, shared, log, held->metrics);
    group.Start([&ctx, shared, log, held]() -> base::Status {
      base::Status s = ingest::StartDryModePacketReceiverOn(ctx, shared, std::move(held->packets));
      if (!s.ok()) {
        log.Error().Err(s.error()).Msg("StartDryModePacketReceiver");
        return base::Errorf("StartDryModePacketReceiver: {}", s.error().Message());
      }
      return base::Ok();
    });
    group.Start([&ctx, shared, log]() -> base::Status {
      for (;;) {
        auto usage = janitor::GetDiskUsage(shared.Root);
        if (!usage.ok()) {
          log.Debug().Err(usage.error()).Msg("Failed to get disk usage");
        } else {
          janitor::SendDiskMetrics(shared.Root, *usage, janitor::GetStoredInfo(shared.Root, log));
        }
        BASE_RETURN_IF_ERROR(base::Delay(ctx, std::chrono::seconds(10)));
      }
    });
    result = group.Wait();
  }
  if (!result.ok()) log.Error().Err(result.error()).Msg("error received tryout");
  log.Info().Msg("tryout exiting");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  cancelOuter();
  return result;
}

base::Status JanitorMain(base::Configuration cfg, std::vector<std::string>) {
  indexer::RegisterStorage();
  auto held = TakeRunRoles(cfg, {Role::Janitor});
  if (!held.ok()) return held.error();
  base::PlainPrintf("Running janitor with cfg {}", base::FormatPlusV(cfg));
  return janitor::NewJanitor(cfg)->Run(base::Context::Background());
}

}  // namespace skerrow

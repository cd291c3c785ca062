#include "metric/server.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>
#include <thread>

#include "base/log.h"
#include "http/server.h"
#include "metric/metrics.h"
#include "metric/prometheus_service.h"

namespace metric {

std::string RenderMetrics() {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, DefaultRegistry()->Collect());
  return out.str();
}

base::Status startPrometheusServer(const std::string& version, const base::Context& ctx,
                                   const base::Configuration& cfg,
                                   const MetricsServerHooks& hooks) {
  Collectors().Add(NewPrometheusService(version));
  if (hooks.setupComplete) hooks.setupComplete();

  // A scrape is answered from memory: a few threads serve it.
  http::HTTPLimits limits;
  limits.workers = 2;
  limits.producers = 1;
  http::HTTPServer srv(limits);
  srv.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(RenderMetrics(), "text/plain; version=0.0.4; charset=utf-8");
  });
  auto port = hooks.bound ? srv.Adopt(*hooks.bound) : srv.Bind(cfg.PrometheusBind);
  if (!port.ok()) return base::Wrapf(port.error(), "metrics server error: {}", port.error());

  // Stops the server once the task's context ends. Joined before returning
  // (through `served`), so it never outlives the server.
  auto [served, serving_done] = base::WithCancel(ctx);
  std::jthread shutdown([&, served = served] {
    served.Wait();
    if (!ctx.Done()) return;
    // The context has ended already, so a scrape still being answered cannot
    // be waited for.
    if (srv.Shutdown() > 0) {
      base::Log().Info().Err(ctx.Err()).Msg("Prometheus server Shutdown");
    }
  });

  base::Log().Info().Str("bind", cfg.PrometheusBind).Msg("metrics API Listening");
  if (hooks.listening) hooks.listening(*port);
  bool stopped = srv.Serve();
  serving_done();
  shutdown.join();
  // Stopped because the run is ending: nothing went wrong.
  if (ctx.Done()) return base::Ok();
  if (stopped) return base::Errorf("metrics metric server terminated unexpectedly");
  return base::Errorf("metrics server error: accept tcp {}: server stopped", cfg.PrometheusBind);
}

base::Status StartMetricsCollection(const std::string& version, const base::Context& ctx,
                                    base::Configuration cfg, const MetricsServerHooks& hooks) {
  if (!cfg.PrometheusEnable) {
    if (hooks.setupComplete) hooks.setupComplete();
    return base::Ok();
  }
  base::Status s = startPrometheusServer(version, ctx, cfg, hooks);
  if (s.ok()) return s;
  base::Log().Info().Err(s.error()).Msg("Error received in metricsCollectors metric pipeline.");
  return base::Wrapf(s.error(), "metrics error: {}", s.error());
}

}  // namespace metric

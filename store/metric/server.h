// The metrics task: with metrics enabled it adds the Prometheus-backed
// collector to the process-wide list and serves "/metrics" until its context
// ends; with metrics disabled it returns at once and the list stays empty.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/config.h"
#include "base/context.h"
#include "base/error.h"

namespace http {
class BoundPort;
}

namespace metric {

// Lets the caller start emitting tasks only once the collector list is
// complete, and learn the port actually bound (when the bind asks for 0).
// With `bound` the server serves on that port instead of binding its own.
struct MetricsServerHooks {
  std::function<void()> setupComplete;
  std::function<void(int port)> listening;
  std::shared_ptr<http::BoundPort> bound;
};

// Returns success at once when PrometheusEnable is false; otherwise runs
// startPrometheusServer and returns "metrics error: <its error>" when it
// fails.
base::Status StartMetricsCollection(const std::string& version, const base::Context& ctx,
                                    base::Configuration cfg, const MetricsServerHooks& hooks = {});

// Serves until the context ends and then returns success; a server that
// cannot start or stops by itself ends with "metrics server error: ...".
base::Status startPrometheusServer(const std::string& version, const base::Context& ctx,
                                   const base::Configuration& cfg,
                                   const MetricsServerHooks& hooks = {});

// The registry's content in the Prometheus text exposition format.
std::string RenderMetrics();

}  // namespace metric

#include "metric/server.h"

#include <httplib.h>
#include <netdb.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "metric/metrics.h"
#include "metric/prometheus_service.h"

namespace metric {

using namespace std::chrono_literals;

base::Result<HostPort> SplitHostPort(const std::string& address) {
  auto fail = [&](const char* why) { return base::Errorf("address {}: {}", address, why); };
  HostPort hp;
  std::string port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    hp.host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  if (port.empty()) {
    hp.port = 0;
    return hp;
  }
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return fail("invalid port");
  }
  hp.port = std::stoi(port);
  return hp;
}

std::string RenderMetrics() {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, DefaultRegistry()->Collect());
  return out.str();
}

namespace {

// Binds a throw-away socket first, because the HTTP library reports a failed
// bind without its cause; the error text is the one operators know.
base::Status ProbeBind(const std::string& bind, const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string host = hp.host.empty() ? "0.0.0.0" : hp.host;
  std::string port = std::to_string(hp.port);
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Errorf("listen tcp {}: lookup {}: {}", bind, host, gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    int err = errno;
    ::freeaddrinfo(res);
    return base::SysError(fmt::format("listen tcp {}: socket", bind), err);
  }
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  rc = ::bind(fd, res->ai_addr, res->ai_addrlen);
  int err = errno;
  ::close(fd);
  ::freeaddrinfo(res);
  if (rc != 0) return base::SysError(fmt::format("listen tcp {}: bind", bind), err);
  return base::Ok();
}

}  // namespace

base::Status startPrometheusServer(const std::string& version, const base::Context& ctx,
                                   const base::Configuration& cfg,
                                   const MetricsServerHooks& hooks) {
  Collectors().Add(NewPrometheusService(version));
  if (hooks.setupComplete) hooks.setupComplete();

  auto hp = SplitHostPort(cfg.PrometheusBind);
  if (!hp.ok()) return base::Wrapf(hp.error(), "metrics server error: {}", hp.error());

  httplib::Server srv;
  srv.set_read_timeout(300, 0);
  srv.set_write_timeout(60, 0);
  std::atomic<int> inflight{0};
  srv.Get("/metrics", [&inflight](const httplib::Request&, httplib::Response& res) {
    inflight++;
    res.set_content(RenderMetrics(), "text/plain; version=0.0.4; charset=utf-8");
    inflight--;
  });

  base::Status probe = ProbeBind(cfg.PrometheusBind, *hp);
  if (!probe.ok()) return base::Wrapf(probe.error(), "metrics server error: {}", probe.error());
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  int port = hp->port;
  if (port == 0) {
    port = srv.bind_to_any_port(host);
    if (port < 0) return base::Errorf("metrics server error: listen tcp {}: bind failed", cfg.PrometheusBind);
  } else if (!srv.bind_to_port(host, port)) {
    return base::Errorf("metrics server error: listen tcp {}: bind failed", cfg.PrometheusBind);
  }

  // Stops the server once the task's context ends. Joined before returning
  // (through `served`), so it never outlives the server.
  auto [served, serving_done] = base::WithCancel(ctx);
  std::atomic<bool> returned{false};
  std::jthread shutdown([&, served = served] {
    served.Wait();
    if (!ctx.Done()) return;
    bool active = inflight.load() > 0;
    while (!returned.load()) {
      if (srv.is_running()) {
        srv.stop();
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // The context has ended already, so a scrape still being answered cannot
    // be waited for.
    if (active) {
      base::Log().Info().Err(ctx.Err()).Msg("Prometheus server Shutdown");
    }
  });

  base::Log().Info().Str("bind", cfg.PrometheusBind).Msg("metrics API Listening");
  if (hooks.listening) hooks.listening(port);
  bool ok = srv.listen_after_bind();
  returned = true;
  serving_done();
  shutdown.join();
  // Stopped because the run is ending: nothing went wrong.
  if (ctx.Done()) return base::Ok();
  (void)ok;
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

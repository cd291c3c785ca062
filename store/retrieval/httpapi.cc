// Serving the HTTP API: its port taken first, its finder made and started,
// its routes set (httphandlers.cc), and its end when the context ends.
#include "retrieval/httpapi.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "http/server.h"
#include "retrieval/detail/httpapi.h"

namespace retrieval {

base::Status StartHTTP(const base::Context& ctx, const base::Configuration& cfg) {
  return StartHTTPWith(ctx, cfg, ServerSettings{});
}

base::Status StartHTTPWith(const base::Context& ctx, const base::Configuration& cfg,
                           const ServerSettings& settings) {
  base::Logger logger = base::Log().With("component", "http");
  if (cfg.HTTPBind.empty()) {
    logger.Info().Msg("HTTP API Disabled");
    return base::Ok();
  }
  http::HTTPLimits limits;
  limits.readTimeout = settings.readTimeout;
  limits.writeTimeout = settings.writeTimeout;
  // Requests for UIDs in the archives wait on the object store on threads
  // of their own.
  if (cfg.Finder == "os" || cfg.Finder == "hybrid") limits.backendWorkers = 16;
  // What requests wait for on the object store ends with the run, or once
  // their client has gone.
  http::HTTPServer svr(limits, ctx);
  // The port first: a second process on a taken port ends here, before its
  // finder opens the day databases or takes items off the queue.
  auto port = settings.bound ? svr.Adopt(*settings.bound) : svr.Bind(cfg.HTTPBind);
  if (!port.ok()) return base::Wrapf(port.error(), "HTTP server ListenAndServe {}", port.error());

  std::shared_ptr<Finder> f = settings.finder;
  if (!f) {
    RegisterReadKinds();
    auto made = NewFinder(cfg);
    if (!made.ok()) return base::Wrap(made.error(), "Failed to init finder");
    f = std::move(*made);
  }
  f->StartBackground(ctx);

  detail::RouteHandlers(svr, f, logger);

  std::mutex mu;
  std::condition_variable cv;
  bool shutdownDone = false;
  std::atomic<bool> stopping{false};
  std::jthread shutdown([&](std::stop_token st) {
    std::mutex wm;
    std::condition_variable_any wcv;
    std::unique_lock<std::mutex> wl(wm);
    std::stop_callback onCtx(ctx.StopToken(), [&] { wcv.notify_all(); });
    wcv.wait(wl, st, [&] { return ctx.Done(); });
    if (!ctx.Done()) return;
    stopping = true;
    // The context has ended, so requests in progress are not waited for.
    if (svr.Shutdown() > 0) logger.Info().Err(*ctx.Err()).Msg("HTTP server Shutdown");
    std::lock_guard<std::mutex> lock(mu);
    shutdownDone = true;
    cv.notify_all();
  });

  logger.Info().Str("bind", cfg.HTTPBind).Int("port", *port).Msg("HTTP API Listening");
  if (settings.listening) settings.listening(*port);
  bool stopped = svr.Serve();
  if (stopped || stopping.load()) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return shutdownDone; });
    return base::Ok();
  }
  shutdown.request_stop();
  return base::Errorf("HTTP server ListenAndServe accept tcp {}: server stopped", cfg.HTTPBind);
}

}  // namespace retrieval

#include "retrieval/httpapi.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <kainjow/mustache.hpp>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/percent.h"
#include "base/timefmt.h"
#include "index/index.h"
#include "http/server.h"
#include "http/source.h"
#include "metric/metrics.h"
#include "retrieval/pcapstrings.h"
#include "vfs/pcapformat.h"
#include "templates/index_html.h"

namespace retrieval {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kLargeCutoff = 10485760;
constexpr int64_t kLargeCutoffMB = 10;

std::string TrimPath(std::string_view path, std::string_view prefix, std::string_view suffix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  if (path.starts_with("/")) path.remove_prefix(1);
  if (path.ends_with(suffix)) path.remove_suffix(suffix.size());
  return std::string(path);
}

int64_t ParseLimit(const httplib::Request& req) {
  std::string v = req.get_param_value("limit");
  if (v.empty()) return 0;
  try {
    size_t used = 0;
    long long n = std::stoll(v, &used, 10);
    return used == v.size() ? n : 0;
  } catch (...) {
    return 0;
  }
}

void Plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// A search for `uid` that failed: logged, and answered with what failed.
void SearchFailed(httplib::Response& res, const base::Logger& log, const std::string& uid, const base::Error& e) {
  log.Error().Err(e).Msg("error searching");
  Plain(res, 400, fmt::format("Error searching for uid={}: {}", uid, e));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void ObserveRetrieval(Clock::time_point start, const char* status) {
  metric::Collectors().UpdateHistogramsWithLabels("retrieval_duration", {{"status", status}},
                                                  Seconds(Clock::now() - start));
}

// A PCAP download: up to `want` bytes of the finder's stream, read a piece
// at a time as the server asks for them.
class DownloadSource : public http::Source {
 public:
  DownloadSource(std::unique_ptr<Stream> stream, uint64_t want, Clock::time_point start,
                 base::Logger log)
      : stream_(std::move(stream)), want_(want), start_(start), log_(std::move(log)) {}
  base::IOResult Fill(base::MutableBytes room) override {
    if (room.size() > want_ - read_) room = room.first(static_cast<size_t>(want_ - read_));
    for (;;) {
      base::IOResult r = stream_->Read(room);
      size_t n = std::min(r.n, room.size());
      read_ += n;
      if (read_ == want_) return {n, base::EndOfStream()};
      if (!r.ok()) {
        // Ending here leaves the body shorter than its Content-Length, and
        // the server drops the connection, so the client cannot take a
        // later reply for the rest of this one.
        base::Error cause = r.err->Is(base::ErrorKind::EndOfStream) ? base::UnexpectedEnd() : *r.err;
        err_ = base::Wrap(cause, "Failed to search");
        return {n, err_};
      }
      if (n > 0) return {n, std::nullopt};
    }
  }
  void End(bool whole) override {
    (void)stream_->Close();
    if (whole && !err_) {
      if (read_ > 0) log_.Debug().Uint("bytes", read_).Dur("elapsed", Clock::now() - start_).Msg("Wrote bytes");
      ObserveRetrieval(start_, "200");
      return;
    }
    base::Error e = err_ ? *err_ : base::Error("Failed to search: client went away");
    log_.Error().Err(e).Uint("bytes", read_).Msg("error searching");
    ObserveRetrieval(start_, "400");
  }
  bool MayStall() const override { return stream_->MayStall(); }

 private:
  std::unique_ptr<Stream> stream_;
  uint64_t want_, read_ = 0;
  Clock::time_point start_;
  base::Logger log_;
  std::optional<base::Error> err_;
};

// The text view: the printable bytes of the payloads, made as the server
// asks for them.
class StringsSource : public http::Source {
 public:
  StringsSource(std::unique_ptr<Stream> stream, uint32_t link, bool swapped, base::Logger log)
      : stream_(std::move(stream)), strings_(*stream_, link, swapped), log_(std::move(log)) {}
  base::IOResult Fill(base::MutableBytes room) override { return strings_.Read(room); }
  void End(bool whole) override {
    (void)stream_->Close();
    if (!whole) log_.Error().Err(base::Error("write to client failed", base::ErrorKind::IO)).Msg("error searching");
  }
  bool MayStall() const override { return stream_->MayStall(); }

 private:
  std::unique_ptr<Stream> stream_;
  StringsReader strings_;
  base::Logger log_;
};

// A range download: the PCAP header, then the finder's range stream.
class RangeSource : public http::Source {
 public:
  RangeSource(std::shared_ptr<Finder> f, std::string start, std::string end, base::Logger log)
      : f_(std::move(f)), start_(std::move(start)), end_(std::move(end)), log_(std::move(log)) {}
  base::IOResult Fill(base::MutableBytes room) override {
    const std::string& hdr = vfs::PCAPGlobalHeader();
    size_t n = std::min(room.size(), hdr.size() - headerAt_);
    std::memcpy(room.data(), hdr.data() + headerAt_, n);
    headerAt_ += n;
    if (!opened_) {
      opened_ = true;
      auto stream = f_->GetRange(start_, end_);
      if (!stream.ok()) {
        // The reply ends with the header.
        log_.Error().Err(stream.error()).Msg("failed to search");
      } else {
        stream_ = std::move(*stream);
      }
    }
    if (!stream_) return {n, base::EndOfStream()};
    if (n == room.size()) return {n, std::nullopt};
    base::IOResult r = stream_->Read(room.subspan(n));
    n += r.n;
    copied_ += r.n;
    if (!r.ok() && !r.err->Is(base::ErrorKind::EndOfStream)) err_ = *r.err;
    return {n, r.err};
  }
  void End(bool) override {
    if (!stream_) return;
    if (copied_ > 0) log_.Debug().Uint("bytes", copied_).Msg("wrote bytes");
    (void)stream_->Close();
    if (err_) log_.Error().Err(*err_).Msg("failed to search");
  }

 private:
  std::shared_ptr<Finder> f_;
  std::string start_, end_;
  base::Logger log_;
  size_t headerAt_ = 0;
  bool opened_ = false;
  std::unique_ptr<Stream> stream_;
  uint64_t copied_ = 0;
  std::optional<base::Error> err_;
};

class server {
 public:
  server(std::shared_ptr<Finder> f, base::Logger l) : finder(std::move(f)), logger(std::move(l)) {}

  void handleV1(const httplib::Request& req, httplib::Response& res) {
    doSearch(req.get_param_value("uid"), ParseLimit(req), req.method == "HEAD", res);
  }
  void handleV2(const httplib::Request& req, httplib::Response& res) {
    doSearch(TrimPath(req.path, "/skerry/v2", ".pcap"), ParseLimit(req), req.method == "HEAD", res);
  }
  void handleV3(const httplib::Request& req, httplib::Response& res) {
    doStrings(TrimPath(req.path, "/skerry/v3", ".txt"), req.method == "HEAD", res);
  }
  void handleRange(const httplib::Request& req, httplib::Response& res) {
    std::string start = req.get_param_value("start"), end = req.get_param_value("end");
    if (start.empty() || end.empty()) return Plain(res, 400, "Missing parameter: start or end");
    doRangeSearch(start, end, res);
  }
  void handleUI(const httplib::Request& req, httplib::Response& res) {
    PageModel m;
    m.UID = req.get_param_value("uid");
    if (m.UID.empty()) return showPage(m, res);
    auto start = Clock::now();
    if (auto r = finder->MaybeRefresh(); !r.ok()) m.Error = r.error();
    answer(m.UID, res, [this, m, start](httplib::Response& res) mutable {
      auto size = SizeOf(m.UID);
      if (!size.ok() && !m.Error) m.Error = size.error();
      m.Size = size.value_or(0);
      logger.Info().Str("uid", base::LogCut(m.UID)).Int("size", m.Size).Dur("elapsed", Clock::now() - start)
          .Msg("result");
      showPage(m, res);
    });
  }

  std::shared_ptr<Finder> finder;
  base::Logger logger;

 private:
  void showPage(const PageModel& m, httplib::Response& res) {
    std::string page;
    try {
      page = RenderPage(m);
    } catch (const std::exception& e) {
      logger.Error().Err(base::Error(e.what())).Msg("template");
    }
    res.status = 200;
    res.set_content(page, "text/html; charset=utf-8");
  }

  // Runs `rest` here, or, when answering `uid` may wait on the object store,
  // on the server's threads for such requests: the handlers' threads, which
  // all requests share, never wait on a store that has stalled.
  void answer(const std::string& uid, httplib::Response& res, std::function<void(httplib::Response&)> rest) {
    if (Searchable(uid) && finder->MayStall(uid)) {
      return http::Defer(res, [rest = std::move(rest)](const httplib::Request&, httplib::Response& r) { rest(r); });
    }
    rest(res);
  }

  // Index records hold a UID in a NUL-padded field of 32 bytes, so a UID
  // with a NUL byte or longer than the field would be compared cut short
  // and match a shorter one; no such UID is ever stored. A lookup that
  // found nothing but could not read all it should is its error.
  static bool Searchable(const std::string& uid) {
    return uid.find('\0') == std::string::npos && uid.size() <= indexer::kUIDSize;
  }
  base::Result<int64_t> SizeOf(const std::string& uid) {
    if (!Searchable(uid)) return int64_t{0};
    return finder->GetUIDSize(uid);
  }

  // `head`: a HEAD request, answered with the download's head alone and no
  // stream taken from the finder.
  void doSearch(const std::string& uid, int64_t limit, bool head, httplib::Response& res) {
    const auto start = Clock::now();
    metric::Collectors().IncrementCounters("retrieval_counter", 1);
    if (uid.empty()) {
      Plain(res, 400, "Missing parameter: uid");
      return ObserveRetrieval(start, "400");
    }
    base::Logger log = logger.With("uid", base::LogCut(uid));
    if (auto r = finder->MaybeRefresh(); !r.ok()) {
      SearchFailed(res, log, uid, r.error());
      return ObserveRetrieval(start, "400");
    }
    answer(uid, res, [=, this](httplib::Response& res) { sendUID(uid, limit, head, start, log, res); });
  }

  void sendUID(const std::string& uid, int64_t limit, bool head, Clock::time_point start, const base::Logger& log,
               httplib::Response& res) {
    auto sizeStart = Clock::now();
    auto found = SizeOf(uid);
    if (!found.ok()) {
      SearchFailed(res, log, uid, base::Wrap(found.error(), "Failed to search"));
      return ObserveRetrieval(start, "400");
    }
    const int64_t size = *found;
    log.Info().Int("bytes", size).Dur("elapsed", Clock::now() - sizeStart).Msg("index results");
    if (size <= 0) {
      Plain(res, 404, "Not found");
      return ObserveRetrieval(start, "404");
    }
    const uint64_t want = static_cast<uint64_t>(limit > 0 && limit < size ? limit : size);
    const std::string name = fmt::format(
        "uid_{}-{}.pcap", SafeFilePart(uid),
        base::FormatUTC("%Y_%m_%d_%H_%M_%S", std::chrono::system_clock::now()));
    res.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
    if (head) {
      res.status = 200;
      res.set_header("Content-Type", "application/octet-stream");
      res.set_header("Content-Length", std::to_string(want));
      return ObserveRetrieval(start, "200");
    }
    auto stream = finder->GetFile(uid);
    if (!stream.ok()) {
      SearchFailed(res, log, uid, base::Wrap(stream.error(), "Failed to search"));
      return ObserveRetrieval(start, "400");
    }
    http::SetSource(res, "application/octet-stream", want,
                    std::make_shared<DownloadSource>(std::move(*stream), want, start, log));
  }

  void doStrings(const std::string& uid, bool head, httplib::Response& res) {
    if (uid.empty()) return Plain(res, 400, "Missing parameter: uid");
    base::Logger log = logger.With("uid", base::LogCut(uid));
    if (auto r = finder->MaybeRefresh(); !r.ok()) return SearchFailed(res, log, uid, r.error());
    answer(uid, res, [=, this](httplib::Response& res) { sendStrings(uid, head, log, res); });
  }

  void sendStrings(const std::string& uid, bool head, const base::Logger& log, httplib::Response& res) {
    auto found = SizeOf(uid);
    if (!found.ok()) return SearchFailed(res, log, uid, base::Wrap(found.error(), "Failed to search"));
    if (*found <= 0) return Plain(res, 404, "Not found");
    // The view keeps the control bytes 9, 10, 11 and 13 of the payloads; a
    // browser that sniffed the type would take it for a binary download.
    res.set_header("X-Content-Type-Options", "nosniff");
    if (head) {
      // The text's length is known only once it has been made, so the head
      // says none, as the GET's does; nothing is asked of this provider.
      res.status = 200;
      res.set_chunked_content_provider("text/plain; charset=utf-8",
                                       [](size_t, httplib::DataSink&) { return false; });
      return;
    }
    auto stream = finder->GetFile(uid);
    if (!stream.ok()) return SearchFailed(res, log, uid, base::Wrap(stream.error(), "Failed to search"));
    std::unique_ptr<Stream> s = std::move(*stream);
    bool swapped = false;
    auto link = ReadPCAPGlobalHeader(*s, &swapped);
    if (!link.ok()) {
      (void)s->Close();
      return SearchFailed(res, log, uid, base::Wrap(link.error(), "Failed to search"));
    }
    http::SetSource(res, "text/plain; charset=utf-8", std::nullopt,
                    std::make_shared<StringsSource>(std::move(s), *link, swapped, log));
  }

  void doRangeSearch(const std::string& start, const std::string& end, httplib::Response& res) {
    if (auto r = finder->MaybeRefresh(); !r.ok()) {
      logger.Error().Err(r.error()).Msg("error searching for range");
      return Plain(res, 400, fmt::format("Error searching for range: {}", r.error()));
    }
    logger.Debug().Str("start", base::LogCut(start)).Str("end", base::LogCut(end)).Msg("searching");
    res.set_header("Content-Disposition",
                   fmt::format("attachment; filename=\"unknown_range_{}-{}.pcap\"",
                               SafeFilePart(start), SafeFilePart(end)));
    http::SetSource(res, "application/octet-stream", std::nullopt,
                    std::make_shared<RangeSource>(finder, start, end, logger));
  }
};

using Handler = http::HTTPServer::Handler;

// A path-prefix router: a pattern takes every path that begins with it, the
// longest matching pattern wins, and "" takes what no other takes. No route
// restricts the method.
void Route(http::HTTPServer& svr, const std::vector<std::pair<std::string, Handler>>& routes) {
  for (const auto& [prefix, handler] : routes) svr.Prefix(prefix, handler);
}

}  // namespace

std::string SafeFilePart(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

std::string RenderPage(const PageModel& m) {
  using kainjow::mustache::data;
  static const kainjow::mustache::mustache tmpl{std::string(kIndexHTML)};
  data d;
  d.set("UID", m.UID);
  d.set("HasUID", m.UID.empty() ? data::type::bool_false : data::type::bool_true);
  // The UID inside a link is percent-encoded first; the template engine then
  // escapes every value for HTML.
  d.set("UIDPath", base::PercentEncode(m.UID));
  d.set("Size", std::to_string(m.Size));
  d.set("SizeMBText", fmt::format("{:0.2f}", static_cast<double>(m.Size) / 1048576.0));
  d.set("HasError", m.Error ? data::type::bool_true : data::type::bool_false);
  d.set("Error", m.Error ? m.Error->Message() : std::string());
  bool found = !m.UID.empty() && m.Size != 0;
  d.set("Found", found ? data::type::bool_true : data::type::bool_false);
  d.set("NotFound", !m.UID.empty() && m.Size == 0 ? data::type::bool_true : data::type::bool_false);
  d.set("IsLarge", m.Size > kLargeCutoff ? data::type::bool_true : data::type::bool_false);
  d.set("LargeCutoff", std::to_string(kLargeCutoff));
  d.set("LargeCutoffMB", std::to_string(kLargeCutoffMB));
  kainjow::mustache::mustache t = tmpl;
  std::string out = t.render(d);
  if (!t.is_valid()) throw std::runtime_error(t.error_message());
  return out;
}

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
  http::HTTPServer svr(limits);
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

  auto srv = std::make_shared<server>(f, logger);
  Route(svr, {
      {"/skerry/v1/", [srv](const httplib::Request& q, httplib::Response& r) { srv->handleV1(q, r); }},
      {"/skerry/v2/", [srv](const httplib::Request& q, httplib::Response& r) { srv->handleV2(q, r); }},
      {"/skerry/v3/", [srv](const httplib::Request& q, httplib::Response& r) { srv->handleV3(q, r); }},
      {"/skerry/range/", [srv](const httplib::Request& q, httplib::Response& r) { srv->handleRange(q, r); }},
      {"/ui/", [srv](const httplib::Request& q, httplib::Response& r) { srv->handleUI(q, r); }},
      // Also a path that does not begin with "/" (such as "*").
      {"", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/ui/", 303); }},
  });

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

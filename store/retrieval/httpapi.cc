#include "retrieval/httpapi.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <kainjow/mustache.hpp>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/timefmt.h"
#include "index/index.h"
#include "metric/httpserver.h"
#include "metric/metrics.h"
#include "retrieval/pcapstrings.h"
#include "templates/index_html.h"

namespace httpapi {

namespace {

using Clock = std::chrono::steady_clock;
// What the text view holds while its client is slow to take it: small
// enough that thousands of stalled replies fit in little memory, large
// enough that the text reaches the connection in large writes.
constexpr size_t kWriteBuffer = 64 << 10;
constexpr int64_t kLargeCutoff = 10485760;
constexpr int64_t kLargeCutoffMB = 10;

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string TrimPath(std::string_view path, std::string_view prefix, std::string_view suffix) {
  if (HasPrefix(path, prefix)) path.remove_prefix(prefix.size());
  if (HasPrefix(path, "/")) path.remove_prefix(1);
  if (HasSuffix(path, suffix)) path.remove_suffix(suffix.size());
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

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void ObserveRetrieval(Clock::time_point start, const char* status) {
  metric::Collectors().UpdateHistogramsWithLabels("retrieval_duration", {{"status", status}},
                                                  Seconds(Clock::now() - start));
}

// A base::Writer over an httplib sink, collecting writes into a buffer of
// `size` bytes (0: unbuffered).
class SinkWriter : public base::Writer {
 public:
  SinkWriter(httplib::DataSink& sink, size_t size) : sink_(sink) { buf_.reserve(size); }
  base::IOResult Write(base::Bytes d) override {
    if (buf_.capacity() == 0) {
      if (!sink_.write(reinterpret_cast<const char*>(d.data()), d.size())) return {0, Broken()};
      return {d.size(), std::nullopt};
    }
    size_t done = 0;
    while (done < d.size()) {
      size_t take = std::min(d.size() - done, buf_.capacity() - buf_.size());
      buf_.insert(buf_.end(), d.begin() + static_cast<ptrdiff_t>(done),
                  d.begin() + static_cast<ptrdiff_t>(done + take));
      done += take;
      if (buf_.size() == buf_.capacity()) {
        if (auto st = Flush(); !st.ok()) return {done - take, st.error()};
      }
    }
    return {d.size(), std::nullopt};
  }
  base::Status Flush() {
    if (buf_.empty()) return base::Ok();
    bool ok = sink_.write(reinterpret_cast<const char*>(buf_.data()), buf_.size());
    buf_.clear();
    if (!ok) return Broken();
    return base::Ok();
  }

 private:
  static base::Error Broken() { return base::Error("write to client failed", base::ErrorKind::IO); }
  httplib::DataSink& sink_;
  std::vector<uint8_t> buf_;
};

class server {
 public:
  server(std::shared_ptr<finder::Finder> f, base::Logger l) : finder(std::move(f)), logger(std::move(l)) {}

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
    if (!m.UID.empty()) {
      auto start = Clock::now();
      if (auto r = finder->MaybeRefresh(); !r.ok()) m.Error = r.error();
      m.Size = SizeOf(m.UID);
      logger.Info().Str("uid", m.UID).Int("size", m.Size).Dur("elapsed", Clock::now() - start)
          .Msg("result");
    }
    std::string page;
    try {
      page = RenderPage(m);
    } catch (const std::exception& e) {
      logger.Error().Err(base::Error(e.what())).Msg("template");
    }
    res.status = 200;
    res.set_content(page, "text/html; charset=utf-8");
  }

  std::shared_ptr<finder::Finder> finder;
  base::Logger logger;

 private:
  // Index records hold a UID in a NUL-padded field of 32 bytes, so a UID
  // with a NUL byte or longer than the field would be compared cut short
  // and match a shorter one; no such UID is ever stored.
  int64_t SizeOf(const std::string& uid) {
    if (uid.find('\0') != std::string::npos || uid.size() > indexer::kUIDSize) return 0;
    return finder->GetUIDSizeBytes(uid);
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
    base::Logger log = logger.With("uid", uid);
    if (auto r = finder->MaybeRefresh(); !r.ok()) {
      log.Error().Err(r.error()).Msg("error searching");
      Plain(res, 400, fmt::format("Error searching for uid={}: {}", uid, r.error()));
      return ObserveRetrieval(start, "400");
    }
    auto sizeStart = Clock::now();
    int64_t size = SizeOf(uid);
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
      base::Error e = base::Wrap(stream.error(), "Failed to search");
      log.Error().Err(e).Msg("error searching");
      Plain(res, 400, fmt::format("Error searching for uid={}: {}", uid, e));
      return ObserveRetrieval(start, "400");
    }

    struct Download {
      std::unique_ptr<finder::Stream> stream;
      uint64_t sent = 0;
      std::optional<base::Error> err;
    };
    // Takes the stream's bytes into the reply, up to `want` of them.
    class Capped : public base::Writer {
     public:
      Capped(Download& dl, uint64_t want, httplib::DataSink& sink) : dl_(dl), want_(want), sink_(sink) {}
      base::IOResult Write(base::Bytes d) override {
        size_t n = static_cast<size_t>(std::min<uint64_t>(d.size(), want_ - dl_.sent));
        if (n > 0 && !sink_.write(reinterpret_cast<const char*>(d.data()), n)) {
          return {0, base::Error("write to client failed", base::ErrorKind::IO)};
        }
        dl_.sent += n;
        if (dl_.sent == want_) return {n, Enough()};
        return {n, std::nullopt};
      }
      static const base::Error& Enough() {
        static const base::Error e("limit reached", base::ErrorKind::EndOfStream);
        return e;
      }

     private:
      Download& dl_;
      uint64_t want_;
      httplib::DataSink& sink_;
    };
    auto dl = std::make_shared<Download>();
    dl->stream = std::move(*stream);
    res.set_content_provider(
        want, "application/octet-stream",
        [dl, want, log](size_t offset, size_t length, httplib::DataSink& sink) -> bool {
          // The stream only goes forward: the server asks for the capture
          // whole and in order, and anything else ends the reply rather
          // than have it loop without progress or send other bytes.
          if (offset != dl->sent || length == 0 || dl->sent >= want) {
            dl->err = base::Error("Failed to search: reply asked out of order", base::ErrorKind::IO);
            return false;
          }
          // The finder's stream hands its bytes straight to the reply
          // where it can, so the reply keeps no buffer of its own.
          Capped w(*dl, want, sink);
          base::IOResult r = dl->stream->WriteTo(w);
          if (dl->sent == want) return true;
          // Ending here leaves the body shorter than its Content-Length;
          // returning false makes the server drop the connection so the
          // client cannot take a later reply for the rest of this one.
          base::Error cause = r.ok() || r.err->Is(base::ErrorKind::EndOfStream) ? base::UnexpectedEnd() : *r.err;
          dl->err = base::Wrap(cause, "Failed to search");
          return false;
        },
        [dl, start, log](bool success) {
          (void)dl->stream->Close();
          if (success && !dl->err) {
            if (dl->sent > 0) {
              log.Debug().Uint("bytes", dl->sent)
                  .Dur("elapsed", Clock::now() - start).Msg("Wrote bytes");
            }
            ObserveRetrieval(start, "200");
            return;
          }
          base::Error e = dl->err ? *dl->err : base::Error("Failed to search: client went away");
          log.Error().Err(e).Uint("bytes", dl->sent).Msg("error searching");
          ObserveRetrieval(start, "400");
        });
  }

  void doStrings(const std::string& uid, bool head, httplib::Response& res) {
    if (uid.empty()) return Plain(res, 400, "Missing parameter: uid");
    base::Logger log = logger.With("uid", uid);
    if (auto r = finder->MaybeRefresh(); !r.ok()) {
      log.Error().Err(r.error()).Msg("error searching");
      return Plain(res, 400, fmt::format("Error searching for uid={}: {}", uid, r.error()));
    }
    if (SizeOf(uid) <= 0) return Plain(res, 404, "Not found");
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
    if (!stream.ok()) {
      base::Error e = base::Wrap(stream.error(), "Failed to search");
      log.Error().Err(e).Msg("error searching");
      return Plain(res, 400, fmt::format("Error searching for uid={}: {}", uid, e));
    }
    std::shared_ptr<finder::Stream> s(std::move(*stream));
    bool swapped = false;
    auto link = pcapstrings::ReadGlobalHeader(*s, &swapped);
    if (!link.ok()) {
      (void)s->Close();
      base::Error e = base::Wrap(link.error(), "Failed to search");
      log.Error().Err(e).Msg("error searching");
      return Plain(res, 400, fmt::format("Error searching for uid={}: {}", uid, e));
    }
    uint32_t lt = *link;
    res.set_chunked_content_provider(
        "text/plain; charset=utf-8",
        [s, lt, swapped, log](size_t, httplib::DataSink& sink) -> bool {
          SinkWriter w(sink, kWriteBuffer);
          base::Status st = pcapstrings::WriteStrings(*s, lt, swapped, w);
          if (st.ok()) st = w.Flush();
          if (!st.ok()) {
            log.Error().Err(st.error()).Msg("error searching");
            return false;
          }
          sink.done();
          return true;
        },
        [s](bool) { (void)s->Close(); });
  }

  void doRangeSearch(const std::string& start, const std::string& end, httplib::Response& res) {
    if (auto r = finder->MaybeRefresh(); !r.ok()) {
      logger.Error().Err(r.error()).Msg("error searching for range");
      return Plain(res, 400, fmt::format("Error searching for range: {}", r.error()));
    }
    logger.Debug().Str("start", start).Str("end", end).Msg("searching");
    res.set_header("Content-Disposition",
                   fmt::format("attachment; filename=\"unknown_range_{}-{}.pcap\"",
                               SafeFilePart(start), SafeFilePart(end)));
    std::shared_ptr<finder::Finder> f = finder;
    base::Logger log = logger;
    res.set_chunked_content_provider(
        "application/octet-stream", [f, start, end, log](size_t, httplib::DataSink& sink) -> bool {
          const std::string& hdr = finder::PCAPGlobalHeader();
          if (!sink.write(hdr.data(), hdr.size())) return false;
          auto stream = f->GetRange(start, end);
          if (!stream.ok()) {
            log.Error().Err(stream.error()).Msg("failed to search");
            sink.done();
            return true;
          }
          SinkWriter w(sink, 0);
          base::IOResult r = (*stream)->WriteTo(w);
          if (r.n > 0) log.Debug().Uint("bytes", r.n).Msg("wrote bytes");
          (void)(*stream)->Close();
          if (!r.ok()) {
            log.Error().Err(*r.err).Msg("failed to search");
            return false;
          }
          sink.done();
          return true;
        });
  }
};

using Handler = metric::HTTPServer::Handler;

// A path-prefix router: a pattern takes every path that begins with it, the
// longest matching pattern wins, and "" takes what no other takes. No route
// restricts the method.
void Route(metric::HTTPServer& svr, const std::vector<std::pair<std::string, Handler>>& routes) {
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

std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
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
  d.set("UIDPath", PathEscape(m.UID));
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
  metric::HTTPLimits limits;
  limits.readTimeout = settings.readTimeout;
  limits.writeTimeout = settings.writeTimeout;
  metric::HTTPServer svr(limits);
  // The port first: a second process on a taken port ends here, before its
  // finder opens the day databases or takes items off the queue.
  auto port = settings.bound ? svr.Adopt(*settings.bound) : svr.Bind(cfg.HTTPBind);
  if (!port.ok()) return base::Wrapf(port.error(), "HTTP server ListenAndServe {}", port.error());

  std::shared_ptr<finder::Finder> f = settings.finder;
  if (!f) {
    finder::RegisterReadKinds();
    auto made = finder::NewFinder(cfg);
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

}  // namespace httpapi

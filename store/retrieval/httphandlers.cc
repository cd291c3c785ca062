// The HTTP API's handlers: a UID's download, its text view, a range and the
// search page, each routed by the prefix of its path.
#include <httplib.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/timefmt.h"
#include "http/server.h"
#include "http/source.h"
#include "index/index.h"
#include "metric/metrics.h"
#include "retrieval/detail/httpapi.h"
#include "retrieval/httpapi.h"
#include "retrieval/pcapstrings.h"

namespace retrieval {

namespace detail {

namespace {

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

}  // namespace

void ObserveRetrieval(Clock::time_point start, const char* status) {
  metric::Collectors().UpdateHistogramsWithLabels("retrieval_duration", {{"status", status}},
                                                  Seconds(Clock::now() - start));
}

namespace {

// The handlers of the routes, answering from one finder.
class Handlers {
 public:
  Handlers(std::shared_ptr<Finder> f, base::Logger l) : finder(std::move(f)), logger(std::move(l)) {}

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
    answer(m.UID, res, [this, m, start](httplib::Response& res, const base::Context& ctx) mutable {
      auto size = SizeOf(m.UID, ctx);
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
  // all requests share, never wait on a store that has stalled. What `rest`
  // asks of the store then ends with the request's context, once its client
  // has gone.
  using Rest = std::function<void(httplib::Response&, const base::Context& request)>;
  void answer(const std::string& uid, httplib::Response& res, Rest rest) {
    if (Searchable(uid) && finder->MayStall(uid)) {
      return http::Defer(res, [rest = std::move(rest)](const httplib::Request&, httplib::Response& r,
                                                       const base::Context& request) { rest(r, request); });
    }
    rest(res, base::Context::Background());
  }

  // Index records hold a UID in a NUL-padded field of 32 bytes, so a UID
  // with a NUL byte or longer than the field would be compared cut short
  // and match a shorter one; no such UID is ever stored. A lookup that
  // found nothing but could not read all it should is its error.
  static bool Searchable(const std::string& uid) {
    return uid.find('\0') == std::string::npos && uid.size() <= indexer::kUIDSize;
  }
  base::Result<int64_t> SizeOf(const std::string& uid, const base::Context& ctx) {
    if (!Searchable(uid)) return int64_t{0};
    return finder->GetUIDSizeFor(uid, ctx);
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
    answer(uid, res, [=, this](httplib::Response& res, const base::Context& ctx) {
      sendUID(uid, limit, head, start, log, ctx, res);
    });
  }

  void sendUID(const std::string& uid, int64_t limit, bool head, Clock::time_point start, const base::Logger& log,
               const base::Context& ctx, httplib::Response& res) {
    auto sizeStart = Clock::now();
    auto found = SizeOf(uid, ctx);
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
    auto stream = finder->GetFileFor(uid, ctx);
    if (!stream.ok()) {
      SearchFailed(res, log, uid, base::Wrap(stream.error(), "Failed to search"));
      return ObserveRetrieval(start, "400");
    }
    http::SetSource(res, "application/octet-stream", want,
                    DownloadBody(std::move(*stream), want, start, log));
  }

  void doStrings(const std::string& uid, bool head, httplib::Response& res) {
    if (uid.empty()) return Plain(res, 400, "Missing parameter: uid");
    base::Logger log = logger.With("uid", base::LogCut(uid));
    if (auto r = finder->MaybeRefresh(); !r.ok()) return SearchFailed(res, log, uid, r.error());
    answer(uid, res, [=, this](httplib::Response& res, const base::Context& ctx) {
      sendStrings(uid, head, log, ctx, res);
    });
  }

  void sendStrings(const std::string& uid, bool head, const base::Logger& log, const base::Context& ctx,
                   httplib::Response& res) {
    auto found = SizeOf(uid, ctx);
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
    auto stream = finder->GetFileFor(uid, ctx);
    if (!stream.ok()) return SearchFailed(res, log, uid, base::Wrap(stream.error(), "Failed to search"));
    std::unique_ptr<Stream> s = std::move(*stream);
    bool swapped = false;
    auto link = ReadPCAPGlobalHeader(*s, &swapped);
    if (!link.ok()) {
      (void)s->Close();
      return SearchFailed(res, log, uid, base::Wrap(link.error(), "Failed to search"));
    }
    http::SetSource(res, "text/plain; charset=utf-8", std::nullopt,
                    StringsBody(std::move(s), *link, swapped, log));
  }

  void doRangeSearch(const std::string& start, const std::string& end, httplib::Response& res) {
    if (auto r = finder->MaybeRefresh(); !r.ok()) {
      logger.Error().Err(r.error()).Msg("failed to search");
      return Plain(res, 400, fmt::format("Error searching for range: {}", r.error()));
    }
    logger.Debug().Str("start", base::LogCut(start)).Str("end", base::LogCut(end)).Msg("searching");
    // A finder that cannot search ranges says so before any byte of the
    // reply, never as an empty capture.
    auto stream = finder->GetRange(start, end);
    if (!stream.ok()) {
      logger.Error().Err(stream.error()).Msg("failed to search");
      return Plain(res, 400, fmt::format("Error searching for range: {}", stream.error()));
    }
    res.set_header("Content-Disposition",
                   fmt::format("attachment; filename=\"unknown_range_{}-{}.pcap\"",
                               SafeFilePart(start), SafeFilePart(end)));
    http::SetSource(res, "application/octet-stream", std::nullopt, RangeBody(std::move(*stream), logger));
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

void RouteHandlers(http::HTTPServer& svr, std::shared_ptr<Finder> f, base::Logger logger) {
  auto srv = std::make_shared<Handlers>(std::move(f), std::move(logger));
  Route(svr, {
      {"/skerry/v1/", [srv](const httplib::Request& q, httplib::Response& r) { srv->handleV1(q, r); }},
      {"/skerry/v2/", [srv](const httplib::Request& q, httplib::Response& r) { srv->handleV2(q, r); }},
      {"/skerry/v3/", [srv](const httplib::Request& q, httplib::Response& r) { srv->handleV3(q, r); }},
      {"/skerry/range/", [srv](const httplib::Request& q, httplib::Response& r) { srv->handleRange(q, r); }},
      {"/ui/", [srv](const httplib::Request& q, httplib::Response& r) { srv->handleUI(q, r); }},
      // Also a path that does not begin with "/" (such as "*").
      {"", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/ui/", 303); }},
  });
}

}  // namespace detail

std::string SafeFilePart(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

}  // namespace retrieval

/*
 * Runs HTTP requests through libcurl and delivers the body in one of three ways: collected in
 * memory, pushed to a sink, or pulled as a stream. Do, DoInto and Open each call Begin, which
 * takes a handle from the thread's idle pool and starts a Transfer on it. No data moves until
 * Transfer::Drive runs; libcurl then calls OnHeader, OnWrite and OnRead, which update the state
 * that Drive's stop condition tests. For a stream the Transfer passes to a BodyStream, whose Read
 * drives it further. Finish, run by the destructor at the latest, detaches the transfer and gives
 * the handle back.
 */
#include "objectstore/cloud/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/ascii.h"
#include "base/percent.h"

namespace cloud {

namespace {

// Limits how much of a non-2xx body is kept; the rest is still received but dropped.
constexpr size_t kErrorBodyCap = 64 * 1024;
// A streamed body is held back (the transfer paused) beyond this much unread.
constexpr size_t kStreamBufferCap = 4 * 1024 * 1024;
constexpr size_t kIdleHandlesPerTask = 4;

// Other threads arriving during the first call wait for it to end, so no handle is made before
// libcurl's global state is ready.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle with the multi handle that drives it and keeps its
// connections.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Handle() {
    GlobalInit();
    easy = curl_easy_init();
    multi = curl_multi_init();
  }
  // Either pointer may be null when libcurl could not create it; Acquire drops such a half-made
  // Handle and this frees the other half.
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct IdleHandles {
  std::vector<std::unique_ptr<Handle>> handles;
};
// One pool per thread, so it needs no lock. Its handles, and their open connections, are closed
// when the thread ends.
thread_local IdleHandles t_idle;

std::unique_ptr<Handle> Acquire() {
  // Takes the handle released last, whose connections have been idle for the shortest time and are
  // likeliest to be still open.
  if (!t_idle.handles.empty()) {
    auto h = std::move(t_idle.handles.back());
    t_idle.handles.pop_back();
    return h;
  }
  auto h = std::make_unique<Handle>();
  if (!h->easy || !h->multi) return nullptr;
  return h;
}

void Release(std::unique_ptr<Handle> h) {
  if (!h) return;
  // Clears the options, among them the pointers into the finished Transfer, but keeps live
  // connections. A handle beyond the pool's limit is destroyed on return.
  curl_easy_reset(h->easy);
  if (t_idle.handles.size() < kIdleHandlesPerTask) t_idle.handles.push_back(std::move(h));
}

// A header line as curl hands it, or a part of one: without the blanks
// before it, and without the blanks and line ends (CR, LF) after it. Unlike
// base::TrimSpace, it keeps a line end before the text, and a vertical tab
// or form feed at either end.
std::string_view TrimHeaderLine(std::string_view s) {
  while (!s.empty() && base::IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (base::IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Do uses Buffer, DoInto uses Sink and Open uses Stream. The mode decides only where OnWrite puts
// a 2xx body.
enum class Mode { Buffer, Sink, Stream };

// One request in flight on one handle.
class Transfer {
 public:
  Transfer(std::unique_ptr<Handle> h, const base::Context& ctx, const Request& req, Mode mode)
      : h_(std::move(h)), ctx_(ctx), req_(req), mode_(mode), body_(req.body) {}

  ~Transfer() { Finish(); }

  base::Status Start() {
    CURL* e = h_->easy;
    curl_easy_setopt(e, CURLOPT_URL, req_.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not work in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    long connect_ms = req_.connect_timeout.count() > 0 ? static_cast<long>(req_.connect_timeout.count()) : 30000L;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    if (req_.timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req_.timeout.count()));
    }
    // A transfer that moves nothing for two minutes is dead.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 120L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // Redirects would carry signed headers to another host.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    const std::string& m = req_.method;
    if (m == "HEAD") {
      // Tells libcurl that no body follows; changing only the method name would leave it waiting
      // for the bytes Content-Length announces.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "PUT" || m == "POST" || m == "PATCH") {
      // Upload mode makes libcurl pull the body through OnRead and would send PUT;
      // CURLOPT_CUSTOMREQUEST below replaces just the method name, so POST and PATCH take the same
      // path.
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    for (const auto& [name, value] : req_.headers) {
      // In libcurl's header syntax "Name;" sends the header with an empty value, whereas "Name:"
      // would remove it. A header that was signed with an empty value must still be sent.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no body type guessed for us.
    headers_ = curl_slist_append(headers_, "Expect:");
    if (m == "PUT" || m == "POST" || m == "PATCH") {
      bool has_type = std::any_of(req_.headers.begin(), req_.headers.end(),
                                  [](const Header& h) { return base::Lower(h.first) == "content-type"; });
      if (!has_type) headers_ = curl_slist_append(headers_, "Content-Type:");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    if (curl_multi_add_handle(h_->multi, e) != CURLM_OK) {
      return base::Errorf("{}: cannot start the request", Describe(req_));
    }
    // Tells Finish that the easy handle is attached to the multi handle. If Start fails earlier,
    // Finish skips the removal but still frees the header list.
    added_ = true;
    return base::Ok();
  }

  // Runs the transfer until `until()` holds or it ends.
  base::Status Drive(const std::function<bool()>& until) {
    // Finish has given the handle away, for instance after a cancellation, so there is nothing
    // left to drive.
    if (!h_) return base::Error("the request was abandoned", base::ErrorKind::Closed);
    // Cancellation may come from another thread; curl_multi_wakeup is the libcurl call meant for
    // that and ends the poll below early. If the stop was requested already, the callback runs
    // right here.
    std::stop_callback wake(ctx_.StopToken(), [m = h_->multi] { curl_multi_wakeup(m); });
    for (;;) {
      if (ctx_.Done()) {
        // Detaches the transfer at once, so a later Drive reports it as abandoned.
        Finish();
        return *ctx_.Err();
      }
      int running = 0;
      curl_multi_perform(h_->multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      // Tested after curl_multi_perform and before polling, so that data which has just arrived is
      // handed over without another wait.
      if (done_ || until()) return base::Ok();
      // Returns on socket activity, a wakeup or after one second at most, and the context is then
      // checked again.
      curl_multi_poll(h_->multi, nullptr, 0, 1000, nullptr);
    }
  }

  base::Status RunToEnd() {
    BASE_RETURN_IF_ERROR(Drive([] { return false; }));
    return TransportResult();
  }

  // Meaningful once the transfer is done; until then result_ still holds its initial CURLE_OK.
  base::Status TransportResult() const {
    // Comes first because libcurl reports a refused write only as a general write error, which
    // would hide the sink's own reason.
    if (sink_err_) return *sink_err_;
    if (result_ == CURLE_OK) return base::Ok();
    // The error buffer holds the more specific text but can be empty, and then the generic text
    // for the code is used.
    std::string why = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_);
    base::ErrorKind kind = base::ErrorKind::IO;
    if (result_ == CURLE_PARTIAL_FILE) kind = base::ErrorKind::UnexpectedEnd;
    return base::KindErrorf(kind, "{}: {}", Describe(req_), why);
  }

  // Headers of the final answer are complete (or the transfer ended).
  bool HeadersDone() const { return headers_done_; }
  bool Done() const { return done_; }

  Response& response() { return resp_; }

  // Stream mode: takes buffered body bytes, resuming a paused transfer.
  size_t Take(base::MutableBytes out) {
    // Only copies; BodyStream::Read calls Resume once the buffer is empty. With 10 bytes held and
    // room for 4, successive calls return 4, 4 and 2, and the last one clears the buffer.
    size_t avail = sbuf_.size() - soff_;
    size_t n = std::min(avail, out.size());
    std::memcpy(out.data(), sbuf_.data() + soff_, n);
    soff_ += n;
    if (soff_ == sbuf_.size()) {
      sbuf_.clear();
      soff_ = 0;
    }
    return n;
  }
  bool Buffered() const { return soff_ < sbuf_.size(); }
  void Resume() {
    if (h_ && paused_) {
      // Cleared before the call because curl_easy_pause may run OnWrite at once, and that may
      // pause the transfer again.
      paused_ = false;
      curl_easy_pause(h_->easy, CURLPAUSE_CONT);
    }
  }

  void SetSink(const BodySink* sink) { sink_ = sink; }

  // May be called repeatedly: Release takes h_ and leaves it null, so later calls return at once.
  // The easy handle leaves the multi handle before it is reset for reuse, and the header list is
  // unhooked before it is freed.
  void Finish() {
    if (!h_) return;
    if (added_) curl_multi_remove_handle(h_->multi, h_->easy);
    added_ = false;
    curl_easy_setopt(h_->easy, CURLOPT_HTTPHEADER, nullptr);
    if (headers_) curl_slist_free_all(headers_);
    headers_ = nullptr;
    Release(std::move(h_));
  }

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self_) {
    auto* self = static_cast<Transfer*>(self_);
    std::string_view line(data, size * n);
    // A status line starts a new answer, so headers gathered from an earlier 1xx answer are
    // dropped. "HTTP/1.1 200 OK" gives 200, the three characters after the first space.
    if (line.rfind("HTTP/", 0) == 0) {
      self->resp_.headers.clear();
      self->resp_.status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        self->resp_.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      }
      // Each return hands back the full length, since libcurl aborts the transfer on any other
      // count.
      return line.size();
    }
    std::string_view t = TrimHeaderLine(line);
    if (t.empty()) {
      // 1xx answers are followed by the real one.
      if (self->resp_.status >= 200 || self->resp_.status == 0) self->headers_done_ = true;
      return line.size();
    }
    size_t colon = t.find(':');
    if (colon != std::string_view::npos) {
      // Names are stored in lower case, which Response::Find relies on. A line without a colon is
      // ignored.
      self->resp_.headers.emplace_back(base::Lower(TrimHeaderLine(t.substr(0, colon))),
                                       std::string(TrimHeaderLine(t.substr(colon + 1))));
    }
    return line.size();
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self_) {
    auto* self = static_cast<Transfer*>(self_);
    size_t len = size * n;
    self->headers_done_ = true;
    // A non-2xx body goes to resp_.body in each mode, so a sink or stream never receives an error
    // page as object data.
    if (!self->resp_.Success() || self->mode_ == Mode::Buffer) {
      if (self->mode_ == Mode::Buffer && self->resp_.Success()) {
        self->resp_.body.append(data, len);
      } else if (self->resp_.body.size() < kErrorBodyCap) {
        // With 65000 bytes held, a piece of 1000 adds 536 and reaches the cap of 65536. The full
        // length is still returned, so the transfer runs on to its end.
        self->resp_.body.append(data, std::min(len, kErrorBodyCap - self->resp_.body.size()));
      }
      return len;
    }
    if (self->mode_ == Mode::Sink) {
      base::Status st = (*self->sink_)(base::Bytes(reinterpret_cast<uint8_t*>(data), len));
      if (!st.ok()) {
        self->sink_err_ = st.error();
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
    // Tested before appending, so the buffer can pass the cap by one piece. A paused piece is not
    // lost: libcurl delivers it again after Resume.
    if (self->sbuf_.size() - self->soff_ >= kStreamBufferCap) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->sbuf_.append(data, len);
    return len;
  }

  static size_t OnRead(char* out, size_t size, size_t n, void* self_) {
    auto* self = static_cast<Transfer*>(self_);
    size_t want = size * n;
    // Once the whole body has been handed over this is 0, and returning 0 tells libcurl that the
    // upload is complete.
    size_t left = self->body_.size() - self->upoff_;
    size_t k = std::min(want, left);
    if (k) std::memcpy(out, self->body_.data() + self->upoff_, k);
    self->upoff_ += k;
    return k;
  }

  std::unique_ptr<Handle> h_;
  base::Context ctx_;
  Request req_;
  Mode mode_;
  base::Bytes body_;
  size_t upoff_ = 0;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  bool done_ = false;
  bool headers_done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  Response resp_;
  const BodySink* sink_ = nullptr;
  std::optional<base::Error> sink_err_;
  std::string sbuf_;
  size_t soff_ = 0;
};

base::Result<std::unique_ptr<Transfer>> Begin(const base::Context& ctx, const Request& req,
                                              Mode mode) {
  // A context that has already ended costs neither a handle nor a connection.
  if (auto err = ctx.Err()) return *err;
  auto h = Acquire();
  if (!h) return base::Errorf("{}: cannot make an HTTP handle", Describe(req));
  // Kept on the heap because Start gives libcurl pointers to this object and its error buffer;
  // moving the unique_ptr into a BodyStream leaves its address unchanged.
  auto t = std::make_unique<Transfer>(std::move(h), ctx, req, mode);
  BASE_RETURN_IF_ERROR(t->Start());
  return t;
}

bool Retryable(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

class BodyStream : public base::ReadCloser {
 public:
  explicit BodyStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  base::IOResult Read(base::MutableBytes buf) override {
    if (!t_) return {0, base::Error("read of a closed body", base::ErrorKind::Closed)};
    if (buf.empty()) return {};
    // Waits for at least one byte or the end of the transfer. Resuming here, with the buffer
    // drained, is what lets a slow reader hold back the sender.
    while (!t_->Buffered() && !t_->Done()) {
      t_->Resume();
      base::Status st = t_->Drive([this] { return t_->Buffered(); });
      if (!st.ok()) return {0, st.error()};
    }
    // Buffered bytes go out before the final result is looked at, so a body cut short delivers
    // what arrived and then its error.
    if (t_->Buffered()) return {t_->Take(buf), std::nullopt};
    base::Status st = t_->TransportResult();
    if (!st.ok()) return {0, st.error()};
    return {0, base::EndOfStream()};
  }
  base::Status Close() override {
    // Destroying the Transfer runs Finish, even in mid-body; later reads report a closed body.
    t_.reset();
    return base::Ok();
  }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

// Compares exactly, so the name must be given in lower case. The first of several headers with one
// name wins.
const std::string* Response::Find(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.first == lower_name) return &h.second;
  }
  return nullptr;
}

// An absent header and an empty one both give an empty string; Find tells them apart.
std::string Response::Get(std::string_view lower_name) const {
  const std::string* v = Find(lower_name);
  return v ? *v : std::string();
}

std::string Describe(const Request& req) {
  std::string url = req.url;
  size_t q = url.find('?');
  if (q != std::string::npos) url.resize(q);
  // Credentials in a URL ("user:pass@host") are cut as well.
  size_t scheme = url.find("://");
  // Only an "@" before the path's first slash ends a user part; one inside an object name stays.
  size_t at = url.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme != std::string::npos && at != std::string::npos && (slash == std::string::npos || at < slash)) {
    url.erase(scheme + 3, at - scheme - 2);
  }
  return req.method + " " + url;
}

base::Error StoreError(std::string_view store, const Response& resp, std::string_view code,
                       std::string_view message) {
  std::string text = std::string(store) + ": status " + std::to_string(resp.status);
  if (!code.empty()) text += ", code " + std::string(code);
  if (!message.empty()) text += ": " + std::string(message);
  base::ErrorKind kind = resp.status == 404   ? base::ErrorKind::NotFound
                         : resp.status == 416 ? base::ErrorKind::InvalidArgument
                                              : base::ErrorKind::Other;
  return base::Error(text, kind);
}

base::Result<Response> Do(const base::Context& ctx, const Request& req) {
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      // Waits 200 ms before the second attempt and 400 ms before the third, and gives up if the
      // context ends meanwhile.
      if (ctx.WaitFor(std::chrono::milliseconds(200 << (attempt - 1)))) return *ctx.Err();
    }
    // Each attempt has a Transfer of its own, so the body is sent again from its first byte.
    auto t = Begin(ctx, req, Mode::Buffer);
    if (!t.ok()) return t.error();
    base::Status st = (*t)->RunToEnd();
    if (!st.ok()) {
      if (ctx.Done()) return st.error();
      last = st.error();
      continue;
    }
    Response resp = std::move((*t)->response());
    // On the last attempt such a status is returned as an ordinary response for the caller to
    // judge.
    if (Retryable(resp.status) && attempt + 1 < kAttempts) continue;
    return resp;
  }
  // Reached only when the last attempt failed in transport, so `last` is set.
  return *last;
}

base::Result<Response> DoInto(const base::Context& ctx, const Request& req, const BodySink& sink) {
  auto t = Begin(ctx, req, Mode::Sink);
  if (!t.ok()) return t.error();
  (*t)->SetSink(&sink);
  // The sink could be set after Begin because callbacks start only when the transfer is driven. It
  // is held by pointer, and the transfer ends within this call.
  BASE_RETURN_IF_ERROR((*t)->RunToEnd());
  return std::move((*t)->response());
}

base::Result<Stream> Open(const base::Context& ctx, const Request& req) {
  auto t = Begin(ctx, req, Mode::Stream);
  if (!t.ok()) return t.error();
  Transfer& tr = **t;
  BASE_RETURN_IF_ERROR(tr.Drive([&tr] { return tr.HeadersDone(); }));
  // No status line arrived before the end, so the transport error is the answer. If a 2xx body
  // fails later, the stream's Read reports it.
  if (tr.Done() && tr.response().status == 0) {
    BASE_RETURN_IF_ERROR(tr.TransportResult());
  }
  if (!tr.response().Success()) {
    // Reads the rest of the error body, so the caller gets its text together with the status.
    BASE_RETURN_IF_ERROR(tr.RunToEnd());
    return Stream{std::move(tr.response()), nullptr};
  }
  Stream s;
  // Copied, since the transfer goes on and OnWrite still consults its own response's status.
  s.response = tr.response();
  s.body = std::make_unique<BodyStream>(std::move(*t));
  return s;
}

std::string FormEncode(const std::vector<Header>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Even a pair of empty strings adds "=", so this test misses no separator: a=1 and b=2 give
    // "a=1&b=2".
    if (!out.empty()) out += '&';
    out += base::PercentEncode(k, false);
    out += '=';
    out += base::PercentEncode(v, false);
  }
  return out;
}

}  // namespace cloud

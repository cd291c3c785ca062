#include "http/reply.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "base/ascii.h"
#include "base/percent.h"
#include "http/output.h"
#include "http/text.h"

namespace http {

void Defer(httplib::Response& res, Rest rest) { res.content_provider_ = detail::DeferredProvider{std::move(rest)}; }

void SetSource(httplib::Response& res, const std::string& contentType, std::optional<uint64_t> length,
               std::shared_ptr<Source> source) {
  res.set_header("Content-Type", contentType);
  res.content_length_ = static_cast<size_t>(length.value_or(0));
  res.is_chunked_content_provider_ = !length.has_value();
  res.content_provider_ = detail::PullProvider{source, length};
  res.content_provider_resource_releaser_ = [source](bool whole) { source->End(whole); };
}

namespace detail {

namespace {

void PeerOrLocal(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(serv);
}

// A download's first piece is made with its head, so that a small reply
// goes out in one write; a chunked body's pieces are made this large.
constexpr uint64_t kChunkedPiece = 1 << 20;
// Of a body longer than this (or chunked), the system holds little unsent
// (CapUnsent).
constexpr uint64_t kHeldBack = 1 << 20;

}  // namespace

// The library's request from what was taken. The head and the form body
// are let go once copied; the budget counts the copy until the request ends.
httplib::Request Responder::MakeRequest(Conn& c) const {
  httplib::Request req;
  req.method = c.method;
  req.version = c.version;
  req.target = c.target;
  size_t q = c.target.find('?');
  req.path = base::PercentDecode(std::string_view(c.target).substr(0, q));
  for (const auto& f : c.fields) {
    // Never honoured: replies are whole.
    if (base::EqualFold(c.Name(f), "Range")) continue;
    req.headers.emplace(std::string(c.Name(f)), std::string(c.Value(f)));
  }
  std::string().swap(c.head);
  std::vector<Conn::Field>().swap(c.fields);
  // A form body's values come before those of the query, as clients
  // that send both expect.
  if (c.form) ParseValues(c.body.View(), req.params);
  c.body.Free();
  if (q != std::string::npos) ParseValues(std::string_view(c.target).substr(q + 1), req.params);
  PeerOrLocal(c.fd, true, req.remote_addr, req.remote_port);
  PeerOrLocal(c.fd, false, req.local_addr, req.local_port);
  return req;
}

void Responder::Answer(Conn& c) const {
  bool close = c.closing || (c.version == "HTTP/1.0" && !c.keepAlive) ||
               c.served + 1 >= limits_.requestsPerConnection;
  // The request made of the head counts from now, like the head.
  uint64_t copy = RequestCopy(c);
  c.request += copy;
  if (!budget_.Hold(c, Holding(c))) {
    c.request -= copy;
    c.out.Clear();
    c.out.head = RefusalReply(503, "Service Unavailable: too many request heads in memory", c.method == "HEAD");
    c.closeAfter = c.draining = true;
    return;
  }
  try {
    httplib::Request req = MakeRequest(c);
    auto res = std::make_unique<httplib::Response>();
    bool routed = false;
    try {
      routed = router_.Route(req, *res);
    } catch (const std::exception&) {
      // What the handler had made is let go (its provider told so).
      res = std::make_unique<httplib::Response>();
      res->status = 500;
      routed = true;
    }
    Reply(c, req, std::move(res), routed, close);
  } catch (const std::exception&) {
    // Out of memory, say: the connection ends, the server goes on.
    c.broken = true;
    c.closeAfter = close;
  }
}

void Responder::Resume(Conn& c) const {
  std::unique_ptr<Deferred> d = std::move(c.deferred);
  try {
    try {
      d->rest(d->req, *d->res, d->ctx);
    } catch (const std::exception&) {
      d->res = std::make_unique<httplib::Response>();
      d->res->status = 500;
    }
    Reply(c, d->req, std::move(d->res), true, d->close);
  } catch (const std::exception&) {
    c.broken = true;
    c.closeAfter = d->close;
  }
}

void Responder::Reply(Conn& c, httplib::Request& req, std::unique_ptr<httplib::Response> res, bool routed,
                      bool close) const {
  if (auto* later = res->content_provider_.target<DeferredProvider>()) {
    auto d = std::make_unique<Deferred>();
    d->rest = std::move(later->rest);
    res->content_provider_ = nullptr;
    if (c.ctx) d->ctx = *c.ctx;
    d->req = std::move(req);
    d->res = std::move(res);
    d->close = close;
    c.deferred = std::move(d);
    return;
  }
  if (res->status == -1) res->status = routed ? 200 : 404;
  StartReply(c, req.method == "HEAD", req.version == "HTTP/1.0", std::move(res), close);
  c.closeAfter = close;
}

// `close` says whether the connection ends after the reply, and is set when
// the reply's body can only end with the connection.
void Responder::StartReply(Conn& c, bool head, bool http10, std::unique_ptr<httplib::Response> res,
                           bool& close) const {
  using End = Download::End;
  End end = End::Length;
  uint64_t length = 0;
  const bool provider = static_cast<bool>(res->content_provider_);
  const auto* pull = res->content_provider_.target<PullProvider>();
  if (pull != nullptr && pull->length) {
    length = *pull->length;
  } else if (provider && pull == nullptr && res->content_length_ > 0) {
    length = res->content_length_;
  } else if (provider) {
    // HTTP/1.0 knows no chunks: such a body ends with the connection.
    end = res->is_chunked_content_provider_ && !http10 ? End::Chunked : End::Close;
  } else if (head && res->body.empty() && res->has_header("Content-Length")) {
    // The length of what a GET would be sent.
    length = ParseLength(res->get_header_value("Content-Length")).value_or(0);
  } else {
    length = res->body.size();
  }
  if (end == End::Close) close = true;

  std::string h = fmt::format("HTTP/1.1 {} {}\r\n", res->status, Reason(res->status));
  bool typed = false;
  for (const auto& [name, value] : res->headers) {
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
        base::EqualFold(name, "Connection") || base::EqualFold(name, "Keep-Alive")) {
      continue;
    }
    if ((name + value).find_first_of("\r\n") != std::string::npos) continue;
    typed |= base::EqualFold(name, "Content-Type");
    h += name + ": " + value + "\r\n";
  }
  if (!typed && (provider || !res->body.empty())) h += "Content-Type: text/plain\r\n";
  if (end == End::Length) h += fmt::format("Content-Length: {}\r\n", length);
  if (end == End::Chunked) h += "Transfer-Encoding: chunked\r\n";
  if (close) {
    h += "Connection: close\r\n";
  } else {
    if (http10) h += "Connection: keep-alive\r\n";
    auto idle = std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTimeout).count();
    h += fmt::format("Keep-Alive: timeout={}, max={}\r\n", idle, limits_.requestsPerConnection - c.served - 1);
  }
  h += "\r\n";

  c.out.Clear();
  if (head || !provider) {
    // A small reply goes out in one write, its head and its body together.
    c.out.head = std::move(h);
    if (!head) c.out.head += res->body;
    res->content_provider_success_ = true;
    return;
  }
  auto d = std::make_unique<Download>();
  if (pull != nullptr) d->source = pull->source;
  d->stalls = d->source && d->source->MayStall();
  d->res = std::move(res);
  d->end = end;
  d->length = length;
  if (end == End::Length && length == 0) d->done = true;
  c.out.head = std::move(h);
  c.download = std::move(d);
  if (c.download->done) return;
  if (end != End::Length || length > kHeldBack) CapUnsent(c);
}

void Responder::Make(Download& d, Piece& p) const {
  using End = Download::End;
  p.data = nullptr;
  p.n = 0;
  p.last = p.failed = false;
  if (stopping_.load()) {
    p.failed = true;
    return;
  }
  uint64_t want = NextWant(d);
  bool ended = false, failed = false;
  if (d.source) {
    if (p.buf.data() == nullptr && !p.buf.Take(want)) {
      p.failed = true;
      return;
    }
    size_t room = static_cast<size_t>(std::min<uint64_t>(p.buf.size(), want));
    base::IOResult r{};
    try {
      r = d.source->Fill(base::MutableBytes(p.buf.data(), room));
    } catch (const std::exception&) {
      r = {0, base::Error("reply body failed")};
    }
    p.n = std::min(r.n, room);
    p.data = p.buf.data();
    ended = r.err && r.err->Is(base::ErrorKind::EndOfStream);
    // A source that neither fills nor ends would be asked forever.
    failed = (r.err && !ended) || (p.n == 0 && !ended);
  } else {
    // The library's provider writes its piece through a copy.
    p.copy.clear();
    bool ok = true;
    httplib::DataSink sink;
    sink.is_writable = [&] { return ok && !stopping_.load(); };
    sink.done = [&] { ended = true; };
    sink.write = [&](const char* q, size_t k) {
      // Never more than the length the head declared.
      if (!ok || (d.end == End::Length && k > d.length - d.made - p.copy.size())) return ok = false;
      p.copy.append(q, k);
      return true;
    };
    bool more = false;
    try {
      more = d.end == End::Length
                 ? d.res->content_provider_(static_cast<size_t>(d.made), static_cast<size_t>(want), sink)
                 : d.res->content_provider_(static_cast<size_t>(d.made), 0, sink);
    } catch (const std::exception&) {
      more = false;
    }
    // A provider that neither writes nor ends would be asked forever.
    failed = !more || !ok || (p.copy.empty() && !ended);
    p.data = reinterpret_cast<const uint8_t*>(p.copy.data());
    p.n = p.copy.size();
  }
  d.made += p.n;
  if (d.end == End::Length) {
    if (d.made == d.length) {
      p.last = true;
    } else if (ended) {
      failed = true;  // shorter than its Content-Length
    }
  } else if (ended) {
    p.last = true;
  }
  p.failed = failed;
}

uint64_t NextWant(const Download& d) {
  return d.end == Download::End::Length ? d.length - d.made : kChunkedPiece;
}

void Put(Conn& c, int slot) {
  Download& d = *c.download;
  const Piece& p = d.pieces[slot];
  Output& o = c.out;
  d.out = slot;
  d.done = p.last;
  d.failed = p.failed;
  if (p.n > 0 && d.end == Download::End::Chunked) {
    o.head += fmt::format("{:x}\r\n", p.n);
    o.tail = "\r\n";
  }
  o.piece = p.data;
  o.pieceLeft = p.n;
  if (d.done && !d.failed && d.end == Download::End::Chunked) o.tail += "0\r\n\r\n";
}

}  // namespace detail
}  // namespace http

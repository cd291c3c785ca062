#include "metric/httpserver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/percent.h"
#include "metric/server.h"

namespace metric {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each connection holds one thread, and a download holds its write buffer
// besides; past this many the listener waits for one to end, while the
// kernel's backlog keeps the new arrivals.
constexpr int kMaxConnections = 4096;

// Waits for `events` on `fd` until `deadline`; false on timeout and once the
// server's wake-up descriptor is readable (the server shuts down).
bool Await(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The non-empty elements of a comma-separated header value.
std::vector<std::string_view> SplitList(std::string_view v) {
  std::vector<std::string_view> out;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view e = TrimBlanks(v.substr(0, comma));
    if (!e.empty()) out.push_back(e);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

std::string JoinList(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& e : v) out += (out.empty() ? "" : ", ") + e;
  return out;
}

// Decimal digits only; a length too large to count is the largest count,
// which no limit admits.
std::optional<uint64_t> ParseLength(std::string_view v) {
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    n = n > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max() : n * 10 + d;
  }
  return n;
}

// The headers that frame the client's request; the library's request gets
// its own framing instead. Range is never honoured: replies are whole.
bool IsFramingHeader(std::string_view name) {
  for (std::string_view f : {"Content-Length", "Transfer-Encoding", "Content-Type", "Expect", "Connection",
                             "Range"}) {
    if (EqualFold(name, f)) return true;
  }
  return false;
}

// Query or form values: pairs split at "&", each at its first "=", so a
// value keeps every "=" after that.
void ParseValues(std::string_view s, httplib::Params& params) {
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      params.emplace(base::PercentDecode(key, true), base::PercentDecode(value, true));
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
}

const char* StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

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

}  // namespace

// One accepted connection as the library's request processing reads and
// writes it. The library has line limits of its own (8 KiB for the request
// line and for each header line, 8 KiB for a form body) and takes request
// bodies on trust, so the connection takes each request itself: it reads
// and checks the head against the head deadline and size limit, refuses
// what it cannot frame soundly before reading any body, reads the body
// within the body limit, and takes the request values from the target and
// a form body. The library is then handed a short head of its own making
// (method, version, whether to close, no body), and the request it parses
// from that is completed from what was taken (Apply) before routing.
class HTTPServer::Connection : public httplib::Stream {
 public:
  Connection(HTTPServer& s, int fd) : s_(s), fd_(fd) {}
  ~Connection() override { EndRequest(); }

  void BeginRequest() {
    auto now = Clock::now();
    headDeadline_ = now + s_.limits_.headTimeout;
    readDeadline_ = now + s_.limits_.readTimeout;
    head_.clear();
    headPos_ = 0;
    headRead_ = false;
    taken_ = Taken{};
  }
  void EndRequest() {
    if (counted_) s_.busy_--;
    counted_ = false;
    if (held_ > 0) s_.formHeld_ -= held_;
    held_ = 0;
  }
  // Waits up to `idle` for the first byte of another request on this
  // connection; false when none comes, the client closed or the server
  // shuts down.
  bool AwaitRequest(std::chrono::milliseconds idle) {
    if (pos_ < in_.size()) return true;
    return Fill(Clock::now() + idle) > 0;
  }
  // True when a refusal was sent while the client may still be sending.
  bool Lingers() const { return linger_; }

  // Completes the library's request with what was taken from the client's.
  void Apply(httplib::Request& req) {
    req.target = std::move(taken_.target);
    req.path = std::move(taken_.path);
    req.params = std::move(taken_.params);
    for (auto& [name, value] : taken_.headers) {
      if (!IsFramingHeader(name)) req.headers.emplace(name, std::move(value));
    }
  }

  bool is_readable() const override { return !headRead_ || headPos_ < head_.size(); }
  bool is_writable() const override {
    return !s_.ShuttingDown() && Await(fd_, POLLOUT, s_.wake_, Clock::now() + s_.limits_.writeTimeout);
  }

  // Only the head made for the library is read through here: it declares
  // no body, and the client's body has been taken already.
  ssize_t read(char* ptr, size_t size) override {
    if (!headRead_) {
      if (!TakeRequest()) return -1;
      headRead_ = true;
    }
    if (headPos_ == head_.size()) return -1;
    size_t n = std::min(size, head_.size() - headPos_);
    std::memcpy(ptr, head_.data() + headPos_, n);
    headPos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      // A request in progress is not waited for once the server shuts down.
      if (s_.ShuttingDown()) return -1;
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!Await(fd_, POLLOUT, s_.wake_, Clock::now() + s_.limits_.writeTimeout)) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { PeerOrLocal(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { PeerOrLocal(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  // After a refusal: the reply is out, and whatever the client still sends
  // is read and dropped for a moment (at most `budget` bytes) so that
  // closing does not reset the connection before the client has read it.
  void Linger(std::chrono::milliseconds wait, size_t budget) {
    ::shutdown(fd_, SHUT_WR);
    auto deadline = Clock::now() + wait;
    char buf[16384];
    while (budget > 0 && Await(fd_, POLLIN, s_.wake_, deadline)) {
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, budget), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;
      budget -= static_cast<size_t>(n);
    }
  }

 private:
  struct Taken {
    std::string method, target, version, path;
    httplib::Headers headers;
    httplib::Params params;
  };

  // Appends what the client has sent, waiting until `deadline`: the count,
  // 0 at the client's end, -1 on timeout, failure or shutdown.
  ssize_t Fill(Clock::time_point deadline) {
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!Await(fd_, POLLIN, s_.wake_, deadline)) return -1;
    }
  }

  // Reads up to the empty line that ends the head; `end` is where it ends
  // in `in_`. Empty lines before a request line are dropped. False (the
  // connection is to be closed) when the head does not come whole in time
  // or is too large.
  bool ReadHead(size_t& end) {
    for (;;) {
      if (pos_ < in_.size() && in_[pos_] == '\n') {
        pos_++;
      } else if (pos_ + 1 < in_.size() && in_[pos_] == '\r' && in_[pos_ + 1] == '\n') {
        pos_ += 2;
      } else if (pos_ == in_.size() || (pos_ + 1 == in_.size() && in_[pos_] == '\r')) {
        if (Fill(headDeadline_) <= 0) return false;
      } else {
        break;
      }
    }
    size_t line = pos_;
    end = std::string::npos;
    while (end == std::string::npos) {
      size_t nl = in_.find('\n', line);
      if (nl == std::string::npos) {
        if (in_.size() - pos_ > s_.limits_.headMax) return Refuse(431, "Request Header Fields Too Large");
        size_t from = line - pos_;
        if (Fill(headDeadline_) <= 0) return false;
        line = pos_ + from;  // Fill may have moved the buffer's start
        continue;
      }
      size_t len = nl - line;
      if (len == 0 || (len == 1 && in_[line] == '\r')) end = nl + 1;
      line = nl + 1;
    }
    if (end - pos_ > s_.limits_.headMax) return Refuse(431, "Request Header Fields Too Large");
    return true;
  }

  bool TakeRequest() {
    size_t end = 0;
    if (!ReadHead(end)) return false;
    std::string_view head(in_.data() + pos_, end - pos_);
    Taken& t = taken_;
    bool first = true;
    while (!head.empty()) {
      size_t nl = head.find('\n');
      std::string_view l = head.substr(0, nl);
      head.remove_prefix(nl + 1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) break;
      if (l.find('\r') != std::string_view::npos) return Refuse(400, "Bad Request");
      if (first) {
        first = false;
        if (int status = ParseRequestLine(l, t); status != 0) return Refuse(status, StatusText(status));
        continue;
      }
      // A folded line continues the header before it; folding is obsolete
      // and a way to hide a header from one reader and not another.
      if (IsBlank(l[0])) return Refuse(400, "Bad Request: folded header line");
      size_t colon = l.find(':');
      if (colon == 0 || colon == std::string_view::npos || !IsToken(l.substr(0, colon))) {
        return Refuse(400, "Bad Request: malformed header line");
      }
      std::string_view value = TrimBlanks(l.substr(colon + 1));
      for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return Refuse(400, "Bad Request: control byte in a header");
      }
      t.headers.emplace(std::string(l.substr(0, colon)), std::string(value));
    }
    pos_ = end;
    s_.busy_++;
    counted_ = true;

    // How the body is framed: one length, or chunks, or none.
    std::optional<uint64_t> length;
    bool chunked = false, closing = false, keepAlive = false;
    std::vector<std::string> codings;
    for (const auto& [name, value] : t.headers) {
      if (EqualFold(name, "Content-Length")) {
        for (std::string_view v : SplitList(value)) {
          auto n = ParseLength(v);
          if (!n) return Refuse(400, "Bad Request: malformed Content-Length");
          if (length && *length != *n) return Refuse(400, "Bad Request: conflicting Content-Length");
          length = n;
        }
        if (!length) return Refuse(400, "Bad Request: malformed Content-Length");
      } else if (EqualFold(name, "Transfer-Encoding")) {
        for (std::string_view v : SplitList(value)) codings.push_back(Lower(v));
        if (codings.empty()) return Refuse(400, "Bad Request: malformed Transfer-Encoding");
      } else if (EqualFold(name, "Connection")) {
        for (std::string_view v : SplitList(value)) {
          closing |= Lower(v) == "close";
          keepAlive |= Lower(v) == "keep-alive";
        }
      }
    }
    if (!codings.empty()) {
      if (t.version == "HTTP/1.0" || length) return Refuse(400, "Bad Request: Transfer-Encoding with Content-Length");
      if (codings.size() != 1 || codings[0] != "chunked") {
        return Refuse(501, "Not Implemented: Transfer-Encoding " + JoinList(codings));
      }
      chunked = true;
    }
    if (length && *length > s_.limits_.bodyMax) return Refuse(413, "Payload Too Large");

    bool form = false;
    if (t.method == "POST" || t.method == "PUT" || t.method == "PATCH") {
      auto ct = t.headers.find("Content-Type");
      if (ct != t.headers.end()) {
        std::string_view media = ct->second;
        media = TrimBlanks(media.substr(0, media.find(';')));
        form = Lower(media) == "application/x-www-form-urlencoded";
      }
    }
    if ((chunked || (length && *length > 0)) && t.version == "HTTP/1.1") {
      auto ex = t.headers.find("Expect");
      if (ex != t.headers.end() && Lower(ex->second) == "100-continue") {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (write(kContinue.data(), kContinue.size()) < 0) return false;
      }
    }
    std::string body;
    if (chunked) {
      if (!TakeChunked(form ? &body : nullptr)) return false;
    } else if (length && *length > 0) {
      if (form && !Hold(*length)) return Refuse(503, "Service Unavailable: too many request bodies in memory");
      if (!TakeBody(*length, form ? &body : nullptr)) return false;
    }

    // A form body's values come before those of the query, as clients
    // that send both expect.
    if (form) ParseValues(body, t.params);
    size_t q = t.target.find('?');
    if (q != std::string::npos) ParseValues(std::string_view(t.target).substr(q + 1), t.params);
    t.path = base::PercentDecode(std::string_view(t.target).substr(0, q));

    head_ = t.method + " / " + t.version + "\r\n";
    if (closing) {
      head_ += "Connection: close\r\n";
    } else if (t.version == "HTTP/1.0" && keepAlive) {
      head_ += "Connection: Keep-Alive\r\n";
    }
    head_ += "Content-Length: 0\r\n\r\n";
    return true;
  }

  // 0, or the status that refuses the request line.
  static int ParseRequestLine(std::string_view l, Taken& t) {
    size_t sp1 = l.find(' ');
    if (sp1 == std::string_view::npos) return 400;
    size_t sp2 = l.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || l.find(' ', sp2 + 1) != std::string_view::npos) return 400;
    std::string_view method = l.substr(0, sp1), target = l.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = l.substr(sp2 + 1);
    if (!IsToken(method) || target.empty()) return 400;
    for (char c : target) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7f) return 400;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      bool shaped = version.size() == 8 && version.substr(0, 5) == "HTTP/" && std::isdigit(version[5]) &&
                    version[6] == '.' && std::isdigit(version[7]);
      return shaped ? 505 : 400;
    }
    static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE",
                                                    "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) return 501;
    t.method = method;
    t.target = target;
    t.version = version;
    return 0;
  }

  // Reads `n` body bytes within the read deadline, keeping them in `keep`
  // when given.
  bool TakeBody(uint64_t n, std::string* keep) {
    while (n > 0) {
      if (pos_ == in_.size()) {
        ssize_t r = Fill(readDeadline_);
        if (r < 0) return Refuse(408, "Request Timeout");
        if (r == 0) return false;
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, in_.size() - pos_));
      if (keep) keep->append(in_, pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }

  // One line of a chunked body, at most `max` bytes, without its line end.
  bool TakeLine(std::string& line, size_t max) {
    line.clear();
    for (;;) {
      size_t nl = in_.find('\n', pos_);
      size_t have = (nl == std::string::npos ? in_.size() : nl) - pos_;
      if (line.size() + have > max) return Refuse(400, "Bad Request: malformed chunked body");
      if (nl != std::string::npos) {
        line.append(in_, pos_, have);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.append(in_, pos_, have);
      pos_ = in_.size();
      ssize_t r = Fill(readDeadline_);
      if (r < 0) return Refuse(408, "Request Timeout");
      if (r == 0) return false;
    }
  }

  bool TakeChunked(std::string* keep) {
    uint64_t total = 0;
    std::string line;
    for (;;) {
      if (!TakeLine(line, 4096)) return false;
      std::string_view size = TrimBlanks(std::string_view(line).substr(0, line.find(';')));
      uint64_t n = 0;
      if (size.empty() || size.size() > 15) return Refuse(400, "Bad Request: malformed chunked body");
      for (char c : size) {
        int d = base::HexDigit(c);
        if (d < 0) return Refuse(400, "Bad Request: malformed chunked body");
        n = n * 16 + static_cast<uint64_t>(d);
      }
      if (n == 0) break;
      total += n;
      if (total > s_.limits_.bodyMax) return Refuse(413, "Payload Too Large");
      if (keep && !Hold(n)) return Refuse(503, "Service Unavailable: too many request bodies in memory");
      if (!TakeBody(n, keep)) return false;
      if (!TakeLine(line, 1)) return false;  // the chunk's own line end
      if (!line.empty()) return Refuse(400, "Bad Request: malformed chunked body");
    }
    // Trailer fields, up to the empty line; they count against the head.
    size_t trailers = 0;
    for (;;) {
      if (!TakeLine(line, s_.limits_.headMax)) return false;
      if (line.empty()) return true;
      trailers += line.size();
      if (trailers > s_.limits_.headMax) return Refuse(431, "Request Header Fields Too Large");
    }
  }

  // Counts `n` more bytes of form body against what all connections may
  // hold at once.
  bool Hold(uint64_t n) {
    if (s_.formHeld_.fetch_add(n) + n > s_.limits_.heldBodiesMax) {
      s_.formHeld_ -= n;
      return false;
    }
    held_ += n;
    return true;
  }

  // Answers `status` and ends the connection.
  bool Refuse(int status, std::string_view text) {
    std::string body = fmt::format("{} {}\n", status, text);
    std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        status, StatusText(status), body.size(), body);
    (void)write(reply.data(), reply.size());
    linger_ = true;
    return false;
  }

  HTTPServer& s_;
  int fd_;
  std::string in_;  // what the client sent and was not yet taken
  size_t pos_ = 0;
  std::string head_;  // made for the library
  size_t headPos_ = 0;
  bool headRead_ = false;
  bool counted_ = false;
  bool linger_ = false;
  uint64_t held_ = 0;
  Taken taken_;
  Clock::time_point headDeadline_, readDeadline_;
};

// The library's task queue, one thread per connection. The threads are
// joined, not detached, so none outlives the server.
class HTTPServer::Tasks : public httplib::TaskQueue {
 public:
  explicit Tasks(HTTPServer& s) : s_(s) {}
  ~Tasks() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    s_.StopIfShuttingDown();
    std::unique_lock<std::mutex> lock(mu_);
    Reap();
    while (running_ >= kMaxConnections && !s_.ShuttingDown()) cv_.wait_for(lock, 100ms);
    auto job = std::make_shared<std::function<void()>>(std::move(fn));
    auto it = threads_.emplace(threads_.end());
    running_++;
    try {
      *it = std::thread([this, it, job] {
        (*job)();
        std::lock_guard<std::mutex> l(mu_);
        done_.push_back(it);
        running_--;
        cv_.notify_all();
      });
    } catch (const std::system_error&) {
      // No thread to be had: serve it here rather than drop it unanswered.
      threads_.erase(it);
      running_--;
      lock.unlock();
      (*job)();
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    Reap();
  }

  void on_idle() override {
    s_.StopIfShuttingDown();
    std::lock_guard<std::mutex> lock(mu_);
    Reap();
  }

 private:
  // Joins the threads that have finished; `mu_` is held.
  void Reap() {
    for (auto it : done_) {
      it->join();
      threads_.erase(it);
    }
    done_.clear();
  }

  HTTPServer& s_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> done_;
};

HTTPServer::HTTPServer(HTTPLimits limits) : limits_(limits) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  new_task_queue = [this] { return new Tasks(*this); };
  set_payload_max_length(limits_.bodyMax);
  // How soon the accept loop sees a Shutdown() when no one connects.
  set_idle_interval(0, 100000);
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.headers.erase("Accept-Ranges");
  });
}

HTTPServer::~HTTPServer() {
  // Bound but never served.
  if (svr_sock_ != INVALID_SOCKET && !is_running()) {
    ::close(svr_sock_);
    svr_sock_ = INVALID_SOCKET;
  }
  if (wake_ >= 0) ::close(wake_);
}

base::Result<std::shared_ptr<BoundPort>> BoundPort::Listen(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(hp->port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
  // The first address that binds, as the library's own bind takes it; the
  // first failure is the one reported.
  std::optional<base::Error> first;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      if (!first) first = base::SysError(fmt::format("listen tcp {}: socket", address), errno);
      continue;
    }
    // SO_REUSEADDR alone: a restart may bind while old connections linger
    // in TIME_WAIT, but a second process cannot share a port that listens.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Two binds with SO_REUSEADDR can both succeed while neither listens;
    // the listen decides which of them has the port.
    const char* step = "bind";
    bool ok = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (ok) {
      step = "listen";
      ok = ::listen(fd, std::numeric_limits<int>::max()) == 0;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (ok) {
      step = "getsockname";
      ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    }
    if (!ok) {
      int err = errno;
      ::close(fd);
      if (!first) first = base::SysError(fmt::format("listen tcp {}: {}", address, step), err);
      continue;
    }
    int port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return std::shared_ptr<BoundPort>(new BoundPort(fd, port));
  }
  return first.value_or(base::Errorf("listen tcp {}: no address", address));
}

BoundPort::~BoundPort() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<int> HTTPServer::Adopt(BoundPort& bound) {
  if (bound.fd_ < 0) return base::Error("port already served");
  if (svr_sock_ != INVALID_SOCKET) return base::Error("server already bound");
  svr_sock_ = bound.fd_;
  bound.fd_ = -1;
  return bound.port_;
}

base::Result<int> HTTPServer::Bind(const std::string& address) {
  auto bound = BoundPort::Listen(address);
  if (!bound.ok()) return bound.error();
  return Adopt(**bound);
}

bool HTTPServer::Serve() {
  (void)listen_after_bind();
  // Closed by now, by stop() or by the library after a failed accept, which
  // leaves the number behind.
  svr_sock_ = INVALID_SOCKET;
  return stopped_.load();
}

int HTTPServer::Shutdown() {
  stopping_ = true;
  if (wake_ >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }
  return busy_.load();
}

void HTTPServer::StopIfShuttingDown() {
  if (stopping_.load() && !stopped_.exchange(true)) stop();
}

bool HTTPServer::process_and_close_socket(socket_t sock) {
  bool ret = false;
  {
    Connection c(*this, sock);
    size_t left = keep_alive_max_count_;
    for (bool first = true; left > 0 && !ShuttingDown(); first = false) {
      if (!first && !c.AwaitRequest(std::chrono::seconds(keep_alive_timeout_sec_))) break;
      c.BeginRequest();
      bool closed = false;
      ret = process_request(c, left == 1, closed, [&c](httplib::Request& req) { c.Apply(req); });
      c.EndRequest();
      if (!ret || closed) break;
      left--;
    }
    if (c.Lingers()) c.Linger(1000ms, 1 << 20);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace metric

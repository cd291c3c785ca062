#include "metric/httpserver.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <queue>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/percent.h"
#include "metric/server.h"

namespace metric {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What one read from a connection takes at most.
constexpr size_t kReadChunk = 16 << 10;
// What a connection may hold of its input without counting it against the
// budget of held bytes: enough for any usual head and a read besides.
constexpr size_t kFreeInput = 32 << 10;
// Once the held bytes have passed the first figure, the memory they took is
// handed back to the system when they fall below the second.
constexpr uint64_t kTrimAbove = 32 << 20;
constexpr uint64_t kTrimBelow = 4 << 20;
constexpr size_t kChunkLineMax = 4096;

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

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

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

// The values of a query or form: the non-empty pairs between "&".
size_t CountValues(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t amp = s.find('&');
    if (amp != 0) n++;
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return n;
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

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return status < 400 ? "OK" : "Error";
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

// Request values and heads of up to megabytes are made by whichever
// worker thread takes the request, so each thread's heap would keep the
// largest of them at its top once freed (the system's trim does not shrink
// those): allocations from a mebibyte up are mapped on their own instead
// and go back to the system as soon as they are freed. Done once for the
// process.
void MapLargeAllocations() {
  static std::once_flag done;
  std::call_once(done, [] { (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

// Each connection takes a descriptor, so the process may open as many as
// its hard limit allows; done once for the process.
size_t FileLimit() {
  static std::once_flag raised;
  std::call_once(raised, [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
      r.rlim_cur = r.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &r);
    }
  });
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  return static_cast<size_t>(std::min<rlim_t>(r.rlim_cur, 1 << 24));
}

// A form body: pages of its own, grown in place (nothing is copied, and
// nothing held twice, while it grows) and given back to the system whole.
class Pages {
 public:
  Pages() = default;
  ~Pages() { Free(); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  static size_t Rounded(size_t n) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
  }
  // Room for `n` bytes in all; false when the system has none.
  bool Reserve(size_t n) {
    if (n <= cap_) {
      reserved_ = std::max(reserved_, n);
      return true;
    }
    size_t want = Rounded(n);
    void* p = data_ != nullptr ? ::mremap(data_, cap_, want, MREMAP_MAYMOVE)
                               : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    cap_ = want;
    reserved_ = n;
    return true;
  }
  // Within what was reserved.
  void Append(const char* d, size_t n) {
    std::memcpy(data_ + size_, d, n);
    size_ += n;
  }
  std::string_view View() const { return data_ != nullptr ? std::string_view(data_, size_) : std::string_view(); }
  size_t size() const { return size_; }
  // What was asked for (the pages hold it rounded up).
  size_t reserved() const { return reserved_; }
  void Free() {
    if (data_ != nullptr) ::munmap(data_, cap_);
    data_ = nullptr;
    size_ = cap_ = reserved_ = 0;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0, cap_ = 0, reserved_ = 0;
};

}  // namespace

// One client connection. The event loop owns it; while a worker answers
// its request (state Working) only that worker touches it.
struct Conn {
  enum class State {
    Idle,       // kept open, waiting for the first byte of the next request
    Head,       // taking a request head
    Body,       // taking its body
    Working,    // with a worker, which answers the request
    Refusing,   // the loop sends a refusal
    Lingering,  // write side shut, reading and dropping until the client closes
    Closed,
  };
  enum class Chunk { Size, Data, DataEnd, Trailer };
  // A header line of `head`, by offsets.
  struct Field {
    uint32_t name, nameLen, value, valueLen;
  };

  uint64_t id = 0;
  int fd = -1;
  State state = State::Head;
  uint64_t gen = 0;  // which of the timers set for it is current
  int served = 0;    // requests answered on it
  bool counted = false;  // a request in progress
  uint64_t held = 0;     // bytes counted against the budget of held bytes

  std::string in;  // what the client sent and was not yet taken
  size_t pos = 0;  // taken up to here
  // While a head arrives: where its current line starts, and how far the
  // search for that line's end has gone.
  size_t lineStart = 0, searched = 0;
  size_t lines = 0;
  Clock::time_point headDeadline, readDeadline;

  // The request taken.
  std::string head;
  std::vector<Field> fields;
  std::string method, target, version;
  bool closing = false, keepAlive = false, form = false;
  size_t values = 0;
  bool pairOpen = false;  // the form body's last pair so far has a byte

  // Its body.
  bool chunked = false;
  uint64_t left = 0;  // of the declared length or of the current chunk
  uint64_t total = 0;
  Chunk chunk = Chunk::Size;
  std::string line;  // a chunk-size line so far
  size_t lineLength = 0;  // of a trailer line so far
  bool lineEndsInCR = false;
  size_t trailers = 0;
  Pages body;  // a form body

  // A refusal being sent by the loop.
  std::string out;
  size_t outPos = 0;

  std::string_view Name(const Field& f) const { return std::string_view(head).substr(f.name, f.nameLen); }
  std::string_view Value(const Field& f) const { return std::string_view(head).substr(f.value, f.valueLen); }
};

struct HTTPServer::Impl {
  enum class After { Keep, Linger, Close };

  // The worker threads, one per request being answered, made as requests
  // come and ended after a while without one.
  class Workers {
   public:
    explicit Workers(Impl& s) : s_(s) {}
    ~Workers() { (void)Stop(); }

    void Push(Conn* c) {
      std::lock_guard<std::mutex> lock(mu_);
      Reap();
      jobs_.push_back(c);
      if (idle_ >= static_cast<int>(jobs_.size())) {
        cv_.notify_one();
        return;
      }
      Spawn();
    }

    // Makes a thread for a waiting request when there is none at all (one
    // could not be made before).
    void Retry() {
      std::lock_guard<std::mutex> lock(mu_);
      Reap();
      if (!jobs_.empty() && threads_ == 0) Spawn();
    }

    // Takes no more requests and waits for those being answered; returns
    // those not yet begun.
    std::vector<Conn*> Stop() {
      std::unique_lock<std::mutex> lock(mu_);
      stop_ = true;
      std::vector<Conn*> waiting(jobs_.begin(), jobs_.end());
      jobs_.clear();
      cv_.notify_all();
      ended_.wait(lock, [&] { return threads_ == 0; });
      Reap();
      return waiting;
    }

   private:
    static constexpr int kIdleKept = 8;

    // `mu_` is held.
    void Spawn() {
      if (stop_ || threads_ >= s_.limits.workersMax) return;
      auto it = all_.emplace(all_.end());
      try {
        *it = std::thread([this, it] { Run(it); });
        threads_++;
      } catch (const std::system_error&) {
        // No thread to be had now: the request waits for one that ends.
        all_.erase(it);
      }
    }

    void Run(std::list<std::thread>::iterator self) {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        // A few threads wait for the next request a while; past them a
        // thread without one ends, and its stack goes with it.
        if (jobs_.empty() && !stop_ && idle_ < kIdleKept) {
          idle_++;
          bool woke = cv_.wait_for(lock, 10s, [&] { return !jobs_.empty() || stop_; });
          idle_--;
          if (!woke) break;
        }
        if (jobs_.empty()) break;
        Conn* c = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        s_.Answer(*c);
        lock.lock();
      }
      threads_--;
      done_.push_back(self);
      ended_.notify_all();
    }

    // Joins the threads that have ended; `mu_` is held.
    void Reap() {
      for (auto it : done_) {
        it->join();
        all_.erase(it);
      }
      done_.clear();
    }

    Impl& s_;
    std::mutex mu_;
    std::condition_variable cv_, ended_;
    std::deque<Conn*> jobs_;
    int threads_ = 0, idle_ = 0;
    bool stop_ = false;
    std::list<std::thread> all_;
    std::vector<std::list<std::thread>::iterator> done_;
  };

  struct Timer {
    Clock::time_point at;
    uint64_t id, gen;
    bool operator>(const Timer& o) const { return at > o.at; }
  };

  // Epoll keys besides the connections' ids.
  static constexpr uint64_t kListenKey = 1, kWakeKey = 2, kBackKey = 3, kFirstId = 16;

  Impl(HTTPServer& server, HTTPLimits l) : s(server), limits(l), workers(*this) {
    back = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (back >= 0) ::close(back);
    if (ep >= 0) ::close(ep);
  }

  HTTPServer& s;
  HTTPLimits limits;
  std::vector<std::pair<std::string, Handler>> prefixes;
  std::unordered_map<std::string, Handler> gets, posts;

  int ep = -1;
  int back = -1;  // eventfd: workers have given connections back
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::vector<std::unique_ptr<Conn>> closed;  // freed once the events at hand are done
  uint64_t nextId = kFirstId;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
  size_t maxConns = 1024;
  size_t peakConns = 0;
  bool accepting = true;
  std::optional<Clock::time_point> acceptAgain;
  bool failed = false;
  char scratch[kReadChunk];

  std::atomic<uint64_t> heldTotal{0};
  std::atomic<bool> trimDue{false}, trimAgain{false};
  std::atomic<int> busy{0};

  std::mutex backMu;
  std::vector<std::pair<Conn*, After>> given;

  Workers workers;

  // --- budget of held bytes ---

  static uint64_t Excess(size_t capacity) { return capacity > kFreeInput ? capacity - kFreeInput : 0; }

  // Makes what `c` counts against the budget `want`; false, with nothing
  // changed, when more would be held than the budget allows.
  bool Hold(Conn& c, uint64_t want) {
    if (want > c.held) {
      uint64_t add = want - c.held;
      uint64_t now = heldTotal.fetch_add(add) + add;
      if (now > limits.heldBodiesMax) {
        heldTotal -= add;
        return false;
      }
      if (now > kTrimAbove) trimDue = true;
    } else if (want < c.held) {
      uint64_t now = heldTotal.fetch_sub(c.held - want) - (c.held - want);
      // A burst of large requests is over: what it took goes back to the
      // system rather than stay with the process; once more when the last
      // of them has gone.
      if (now < kTrimBelow && trimDue.exchange(false)) {
        ::malloc_trim(0);
        if (now > 0) trimAgain = true;
      } else if (now == 0 && trimAgain.exchange(false)) {
        ::malloc_trim(0);
      }
    }
    c.held = want;
    return true;
  }
  uint64_t Holding(const Conn& c) const { return Excess(c.in.capacity()) + c.body.reserved(); }

  // Room in the form body for `n` bytes in all, counted before it is taken.
  bool HoldBody(Conn& c, size_t n) {
    if (n <= c.body.reserved()) return true;
    if (!Hold(c, Excess(c.in.capacity()) + n)) return false;
    bool ok = c.body.Reserve(n);
    (void)Hold(c, Holding(c));
    return ok;
  }

  // Makes room in the input of `c` for `need` bytes (at most `most` unless
  // more is needed), counting the larger buffer, and the one it replaces
  // while both are there, before it is taken.
  bool GrowInput(Conn& c, size_t need, size_t most) {
    std::string& in = c.in;
    if (need <= in.capacity()) return true;
    size_t cap = std::max({need, in.capacity() * 2, size_t{256}});
    if (cap > most) cap = std::max(need, most);
    if (!Hold(c, c.body.reserved() + Excess(in.capacity()) + Excess(cap))) return false;
    std::string bigger;
    bigger.reserve(cap);
    bigger.append(in);
    in.swap(bigger);
    std::string().swap(bigger);
    (void)Hold(c, Holding(c));
    return true;
  }

  // Gives back what an input buffer grown for a large head keeps.
  void Shrink(Conn& c) {
    if (c.pos > 0) {
      c.in.erase(0, c.pos);
      c.pos = 0;
    }
    if (c.in.capacity() > kFreeInput && c.in.size() < c.in.capacity() / 4) {
      std::string(c.in).swap(c.in);
      (void)Hold(c, Holding(c));
    }
  }

  // The request has been answered or refused.
  void EndRequest(Conn& c) {
    if (c.counted) busy--;
    c.counted = false;
    c.body.Free();
    std::string().swap(c.head);
    std::vector<Conn::Field>().swap(c.fields);
    std::string().swap(c.line);
    c.form = false;
    (void)Hold(c, Holding(c));
  }

  // --- event loop ---

  void SetTimer(Conn& c, Clock::time_point at) {
    c.gen++;
    timers.push({at, c.id, c.gen});
  }

  bool Watch(Conn& c, int op, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    return ::epoll_ctl(ep, op, c.fd, &ev) == 0;
  }

  void Close(Conn& c) {
    if (c.state == Conn::State::Closed) return;
    EndRequest(c);
    (void)Hold(c, 0);
    ::close(c.fd);  // also takes it out of the epoll set
    c.state = Conn::State::Closed;
    c.gen++;
    auto it = conns.find(c.id);
    if (it != conns.end()) {
      closed.push_back(std::move(it->second));
      conns.erase(it);
    }
  }

  // Shuts the write side (the client sees the end of the last reply) and
  // reads what the client still sends until it closes, or for a moment.
  void Linger(Conn& c, bool shut) {
    if (shut) ::shutdown(c.fd, SHUT_WR);
    EndRequest(c);
    std::string().swap(c.in);
    c.pos = 0;
    (void)Hold(c, 0);
    c.state = Conn::State::Lingering;
    SetTimer(c, Clock::now() + limits.lingerTimeout);
  }

  void BeginRequest(Conn& c) {
    auto now = Clock::now();
    c.state = Conn::State::Head;
    c.headDeadline = now + limits.headTimeout;
    c.readDeadline = now + limits.readTimeout;
    c.lineStart = c.searched = c.pos;
    c.lines = 0;
    SetTimer(c, std::min(c.headDeadline, c.readDeadline));
  }

  void Accept(int listen) {
    while (accepting) {
      if (conns.size() >= maxConns) {
        PauseAccept(listen, std::nullopt);
        return;
      }
      int fd = ::accept4(listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory for now: the kernel's backlog keeps
          // the new arrivals meanwhile.
          PauseAccept(listen, Clock::now() + 100ms);
          return;
        }
        failed = true;
        return;
      }
      auto c = std::make_unique<Conn>();
      c->id = nextId++;
      c->fd = fd;
      if (!Watch(*c, EPOLL_CTL_ADD, EPOLLIN)) {
        ::close(fd);
        continue;
      }
      BeginRequest(*c);
      conns.emplace(c->id, std::move(c));
    }
  }

  void PauseAccept(int listen, std::optional<Clock::time_point> until) {
    if (accepting) ::epoll_ctl(ep, EPOLL_CTL_DEL, listen, nullptr);
    accepting = false;
    acceptAgain = until;
  }

  void ResumeAccept(int listen) {
    if (accepting || conns.size() >= maxConns) return;
    if (acceptAgain && Clock::now() < *acceptAgain) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenKey;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, listen, &ev) == 0) {
      accepting = true;
      acceptAgain.reset();
    }
  }

  void OnReadable(Conn& c) {
    for (int i = 0; i < 16; i++) {
      if (c.state == Conn::State::Working || c.state == Conn::State::Closed) return;
      ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) {
        if (c.state == Conn::State::Lingering || c.state == Conn::State::Refusing) continue;
        if (c.state == Conn::State::Head &&
            !GrowInput(c, c.in.size() + static_cast<size_t>(n), limits.headMax + 2 * kReadChunk)) {
          Refuse(c, 503, "Service Unavailable: too many request heads in memory");
          return;
        }
        c.in.append(scratch, static_cast<size_t>(n));
        Advance(c);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The client has gone, or closed its side before a request was whole.
      Close(c);
      return;
    }
  }

  void OnTimeout(Conn& c) {
    switch (c.state) {
      case Conn::State::Idle:
      case Conn::State::Head:
        // No request, or its head came too late: closed without a reply.
        Linger(c, true);
        break;
      case Conn::State::Body:
        Refuse(c, 408, "Request Timeout");
        break;
      case Conn::State::Refusing:
      case Conn::State::Lingering:
        Close(c);
        break;
      default:
        break;
    }
  }

  // Takes what the input holds as far as it goes.
  void Advance(Conn& c) {
    for (;;) {
      switch (c.state) {
        case Conn::State::Idle:
          if (c.pos == c.in.size()) return;
          BeginRequest(c);
          break;
        case Conn::State::Head:
          if (!TakeHead(c)) return;
          break;
        case Conn::State::Body:
          if (!TakeBody(c)) return;
          break;
        default:
          return;
      }
    }
  }

  // Reads up to the empty line that ends the head; empty lines before a
  // request line are dropped. True once the head has been taken (the state
  // has moved on), false while more must come or when it was refused.
  bool TakeHead(Conn& c) {
    std::string& in = c.in;
    if (c.lines == 0) {
      for (;;) {
        if (c.pos < in.size() && in[c.pos] == '\n') {
          c.pos++;
        } else if (c.pos + 1 < in.size() && in[c.pos] == '\r' && in[c.pos + 1] == '\n') {
          c.pos += 2;
        } else {
          break;
        }
      }
      if (c.pos == in.size() || (c.pos + 1 == in.size() && in[c.pos] == '\r')) {
        Shrink(c);
        c.lineStart = c.searched = c.pos;
        return false;
      }
      c.lineStart = std::max(c.lineStart, c.pos);
      c.searched = std::max(c.searched, c.lineStart);
    }
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      size_t nl = in.find('\n', c.searched);
      if (nl == std::string::npos) {
        c.searched = in.size();
        break;
      }
      size_t len = nl - c.lineStart;
      bool empty = len == 0 || (len == 1 && in[c.lineStart] == '\r');
      c.lineStart = c.searched = nl + 1;
      if (empty) {
        end = nl + 1;
      } else if (++c.lines > limits.headLinesMax + 1) {
        return Refuse(c, 431, fmt::format("Request Header Fields Too Large: more than {} header lines",
                                          limits.headLinesMax));
      }
    }
    size_t size = (end == std::string::npos ? in.size() : end) - c.pos;
    if (size > limits.headMax) return Refuse(c, 431, "Request Header Fields Too Large");
    if (end == std::string::npos) return false;
    c.head.assign(in, c.pos, end - c.pos);
    c.pos = end;
    Shrink(c);
    return TakeRequest(c);
  }

  // Checks the head just taken and sets out to take its body.
  bool TakeRequest(Conn& c) {
    std::string_view head(c.head);
    bool first = true;
    size_t at = 0;
    c.fields.clear();
    while (at < head.size()) {
      size_t nl = head.find('\n', at);
      std::string_view l = head.substr(at, nl - at);
      size_t lineAt = at;
      at = nl + 1;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) break;
      if (l.find('\r') != std::string_view::npos) return Refuse(c, 400, "Bad Request");
      if (first) {
        first = false;
        if (int status = ParseRequestLine(l, c); status != 0) return Refuse(c, status, Reason(status));
        continue;
      }
      // A folded line continues the header before it; folding is obsolete
      // and a way to hide a header from one reader and not another.
      if (IsBlank(l[0])) return Refuse(c, 400, "Bad Request: folded header line");
      size_t colon = l.find(':');
      if (colon == 0 || colon == std::string_view::npos || !IsToken(l.substr(0, colon))) {
        return Refuse(c, 400, "Bad Request: malformed header line");
      }
      std::string_view rest = l.substr(colon + 1);
      std::string_view value = TrimBlanks(rest);
      for (char ch : value) {
        auto u = static_cast<unsigned char>(ch);
        if ((u < 0x20 && ch != '\t') || u == 0x7f) return Refuse(c, 400, "Bad Request: control byte in a header");
      }
      size_t valueAt = value.empty() ? lineAt : static_cast<size_t>(value.data() - head.data());
      c.fields.push_back({static_cast<uint32_t>(lineAt), static_cast<uint32_t>(colon),
                          static_cast<uint32_t>(valueAt), static_cast<uint32_t>(value.size())});
    }
    c.counted = true;
    busy++;
    return TakeFraming(c);
  }

  // 0, or the status that refuses the request line. An absolute target
  // ("http://host/path?query") is taken as its path and query.
  static int ParseRequestLine(std::string_view l, Conn& c) {
    size_t sp1 = l.find(' ');
    if (sp1 == std::string_view::npos) return 400;
    size_t sp2 = l.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || l.find(' ', sp2 + 1) != std::string_view::npos) return 400;
    std::string_view method = l.substr(0, sp1), target = l.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = l.substr(sp2 + 1);
    if (!IsToken(method) || target.empty()) return 400;
    for (char ch : target) {
      auto u = static_cast<unsigned char>(ch);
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
    std::string origin;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
        std::string_view rest = target.substr(scheme.size());
        size_t path = rest.find_first_of("/?");
        if (path == 0) return 400;  // no host
        rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
        origin = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
        break;
      }
    }
    c.method = method;
    c.target = origin.empty() ? std::string(target) : origin;
    c.version = version;
    return 0;
  }

  // How the body is framed: one length, or chunks, or none.
  bool TakeFraming(Conn& c) {
    std::optional<uint64_t> length;
    bool expect = false;
    std::vector<std::string> codings;
    c.closing = c.keepAlive = c.form = c.chunked = false;
    for (const auto& f : c.fields) {
      std::string_view name = c.Name(f), value = c.Value(f);
      if (EqualFold(name, "Content-Length")) {
        bool any = false;
        for (std::string_view v : SplitList(value)) {
          auto n = ParseLength(v);
          if (!n) return Refuse(c, 400, "Bad Request: malformed Content-Length");
          if (length && *length != *n) return Refuse(c, 400, "Bad Request: conflicting Content-Length");
          length = n;
          any = true;
        }
        if (!any) return Refuse(c, 400, "Bad Request: malformed Content-Length");
      } else if (EqualFold(name, "Transfer-Encoding")) {
        size_t before = codings.size();
        for (std::string_view v : SplitList(value)) codings.push_back(Lower(v));
        if (codings.size() == before) return Refuse(c, 400, "Bad Request: malformed Transfer-Encoding");
      } else if (EqualFold(name, "Connection")) {
        for (std::string_view v : SplitList(value)) {
          c.closing |= EqualFold(v, "close");
          c.keepAlive |= EqualFold(v, "keep-alive");
        }
      } else if (EqualFold(name, "Content-Type")) {
        if (c.method == "POST" || c.method == "PUT" || c.method == "PATCH") {
          std::string_view media = TrimBlanks(value.substr(0, value.find(';')));
          c.form = EqualFold(media, "application/x-www-form-urlencoded");
        }
      } else if (EqualFold(name, "Expect")) {
        expect = EqualFold(value, "100-continue");
      }
    }
    if (!codings.empty()) {
      if (length) return Refuse(c, 400, "Bad Request: Transfer-Encoding with Content-Length");
      if (c.version == "HTTP/1.0") return Refuse(c, 400, "Bad Request: Transfer-Encoding in an HTTP/1.0 request");
      if (codings.size() != 1 || codings[0] != "chunked") {
        return Refuse(c, 501, "Not Implemented: Transfer-Encoding " + JoinList(codings));
      }
      c.chunked = true;
    }
    if (length && *length > limits.bodyMax) return Refuse(c, 413, "Payload Too Large");

    size_t q = c.target.find('?');
    c.values = q == std::string::npos ? 0 : CountValues(std::string_view(c.target).substr(q + 1));
    c.pairOpen = false;
    if (c.values > limits.valuesMax) return TooManyValues(c);

    bool body = c.chunked || (length && *length > 0);
    if (body && expect && c.version == "HTTP/1.1") {
      // Sent only when it goes out at once: a client that does not take
      // it sends its body after a wait of its own.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ssize_t n = ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0 && static_cast<size_t>(n) != kContinue.size()) {
        Close(c);
        return false;
      }
    }
    if (c.chunked) {
      c.chunk = Conn::Chunk::Size;
      c.total = 0;
      c.trailers = c.lineLength = 0;
      c.lineEndsInCR = false;
      c.line.clear();
    } else if (body) {
      if (c.form && !HoldBody(c, static_cast<size_t>(*length))) {
        return Refuse(c, 503, "Service Unavailable: too many request bodies in memory");
      }
      c.left = *length;
    } else {
      c.form = false;
      return Dispatch(c);
    }
    c.state = Conn::State::Body;
    SetTimer(c, c.readDeadline);
    return true;
  }

  bool TooManyValues(Conn& c) {
    return Refuse(c, 400, fmt::format("Bad Request: more than {} values", limits.valuesMax));
  }

  // Keeps `n` bytes of the input at `pos` as form body.
  bool KeepForm(Conn& c, size_t pos, size_t n) {
    std::string_view d(c.in.data() + pos, n);
    while (!d.empty()) {
      size_t amp = d.find('&');
      if (amp != 0) c.pairOpen = true;
      if (amp == std::string_view::npos) break;
      if (c.pairOpen) c.values++;
      c.pairOpen = false;
      d.remove_prefix(amp + 1);
    }
    if (c.values + (c.pairOpen ? 1 : 0) > limits.valuesMax) return TooManyValues(c);
    c.body.Append(c.in.data() + pos, n);
    return true;
  }

  // Takes body bytes as far as the input holds them. True once the body is
  // whole and the request gone to a worker.
  bool TakeBody(Conn& c) {
    std::string& in = c.in;
    while (c.state == Conn::State::Body) {
      if (!c.chunked || c.chunk == Conn::Chunk::Data) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(c.left, in.size() - c.pos));
        if (take > 0 && c.form && !KeepForm(c, c.pos, take)) return false;
        c.pos += take;
        c.left -= take;
        if (c.left > 0) break;
        if (!c.chunked) return EndBody(c);
        c.chunk = Conn::Chunk::DataEnd;
        continue;
      }
      if (c.chunk == Conn::Chunk::Trailer) {
        // Trailer fields, up to the empty line, are dropped; they count
        // against the head.
        size_t nl = in.find('\n', c.pos);
        size_t have = (nl == std::string::npos ? in.size() : nl) - c.pos;
        if (have > 0) {
          c.lineLength += have;
          c.lineEndsInCR = in[c.pos + have - 1] == '\r';
        }
        c.pos += have;
        if (nl == std::string::npos) break;
        c.pos++;
        size_t length = c.lineLength - (c.lineEndsInCR ? 1 : 0);
        c.lineLength = 0;
        c.lineEndsInCR = false;
        if (length == 0) return EndBody(c);
        c.trailers += length;
        if (c.trailers > limits.headMax) return Refuse(c, 431, "Request Header Fields Too Large");
        continue;
      }
      // A chunk-size line, or the line end after a chunk's data.
      size_t max = c.chunk == Conn::Chunk::Size ? kChunkLineMax : 1;
      size_t nl = in.find('\n', c.pos);
      size_t have = (nl == std::string::npos ? in.size() : nl) - c.pos;
      if (c.line.size() + have > max) return Refuse(c, 400, "Bad Request: malformed chunked body");
      c.line.append(in, c.pos, have);
      c.pos += have;
      if (nl == std::string::npos) break;
      c.pos++;
      if (!c.line.empty() && c.line.back() == '\r') c.line.pop_back();
      if (c.chunk == Conn::Chunk::DataEnd) {
        if (!c.line.empty()) return Refuse(c, 400, "Bad Request: malformed chunked body");
        c.chunk = Conn::Chunk::Size;
        continue;
      }
      std::string_view size = TrimBlanks(std::string_view(c.line).substr(0, c.line.find(';')));
      uint64_t n = 0;
      if (size.empty() || size.size() > 15) return Refuse(c, 400, "Bad Request: malformed chunked body");
      for (char ch : size) {
        int d = base::HexDigit(ch);
        if (d < 0) return Refuse(c, 400, "Bad Request: malformed chunked body");
        n = n * 16 + static_cast<uint64_t>(d);
      }
      c.line.clear();
      if (n == 0) {
        c.chunk = Conn::Chunk::Trailer;
        continue;
      }
      c.total += n;
      if (c.total > limits.bodyMax) return Refuse(c, 413, "Payload Too Large");
      // A chunk declares its size: a form body holds it before any of it
      // comes, as a body of declared length does.
      if (c.form && !HoldBody(c, static_cast<size_t>(c.total))) {
        return Refuse(c, 503, "Service Unavailable: too many request bodies in memory");
      }
      c.left = n;
      c.chunk = Conn::Chunk::Data;
    }
    if (c.pos == in.size()) {
      in.clear();
      c.pos = 0;
    }
    return false;
  }

  bool EndBody(Conn& c) {
    if (c.form && c.pairOpen) {
      c.values++;
      c.pairOpen = false;
    }
    if (c.values > limits.valuesMax) return TooManyValues(c);
    return Dispatch(c);
  }

  // The request is whole: a worker answers it.
  bool Dispatch(Conn& c) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    c.state = Conn::State::Working;
    c.gen++;
    Shrink(c);
    workers.Push(&c);
    return false;
  }

  // Answers `status` and ends the connection. Always false.
  bool Refuse(Conn& c, int status, std::string_view text) {
    EndRequest(c);
    std::string body = fmt::format("{} {}\n", status, text);
    c.out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        status, Reason(status), body.size(), body);
    c.outPos = 0;
    c.state = Conn::State::Refusing;
    std::string().swap(c.in);
    c.pos = 0;
    (void)Hold(c, 0);
    SetTimer(c, Clock::now() + limits.writeTimeout);
    SendOut(c);
    return false;
  }

  void SendOut(Conn& c) {
    while (c.outPos < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.outPos += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Watch(c, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT);
        return;
      }
      Close(c);
      return;
    }
    std::string().swap(c.out);
    Watch(c, EPOLL_CTL_MOD, EPOLLIN);
    Linger(c, true);
  }

  // Connections that workers have given back.
  void TakeBack() {
    uint64_t n;
    (void)!::read(back, &n, sizeof n);
    std::vector<std::pair<Conn*, After>> got;
    {
      std::lock_guard<std::mutex> lock(backMu);
      got.swap(given);
    }
    for (auto [c, after] : got) {
      if (after == After::Close || s.ShuttingDown() || !Watch(*c, EPOLL_CTL_ADD, EPOLLIN)) {
        Close(*c);
        continue;
      }
      if (after == After::Linger) {
        Linger(*c, false);
        continue;
      }
      c->state = Conn::State::Idle;
      SetTimer(*c, Clock::now() + limits.idleTimeout);
      // A request sent behind the last one is taken at once.
      Advance(*c);
    }
  }

  void GiveBack(Conn& c, After after) {
    {
      std::lock_guard<std::mutex> lock(backMu);
      given.emplace_back(&c, after);
    }
    uint64_t one = 1;
    (void)!::write(back, &one, sizeof one);
  }

  void ExpireTimers() {
    auto now = Clock::now();
    while (!timers.empty() && timers.top().at <= now) {
      Timer t = timers.top();
      timers.pop();
      auto it = conns.find(t.id);
      if (it == conns.end() || it->second->gen != t.gen) continue;
      OnTimeout(*it->second);
    }
    // Timers of connections that have moved on stay behind until their
    // time; rebuilt from the live ones when they are most of the heap.
    if (timers.size() > 4 * conns.size() + 4096) {
      std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> old;
      old.swap(timers);
      while (!old.empty()) {
        Timer t = old.top();
        old.pop();
        auto it = conns.find(t.id);
        if (it != conns.end() && it->second->gen == t.gen) timers.push(t);
      }
    }
  }

  int NextWait() const {
    int wait = 1000;
    auto now = Clock::now();
    auto until = [&](Clock::time_point at) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
      wait = static_cast<int>(std::clamp<int64_t>(ms, 0, wait));
    };
    if (!timers.empty()) until(timers.top().at);
    if (!accepting && acceptAgain) until(*acceptAgain);
    return wait;
  }

  bool Run(int listen) {
    MapLargeAllocations();
    maxConns = FileLimit();
    // Descriptors kept for what the requests open (segments, databases).
    maxConns -= std::min<size_t>(maxConns / 4, 5120);
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return false;
    for (auto [fd, key] : {std::pair{listen, kListenKey}, {s.wake_, kWakeKey}, {back, kBackKey}}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = key;
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    }
    std::vector<epoll_event> events(512);
    while (!s.ShuttingDown() && !failed) {
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), NextWait());
      if (n < 0 && errno != EINTR) {
        failed = true;
        break;
      }
      for (int i = 0; i < n; i++) {
        uint64_t key = events[i].data.u64;
        if (key == kListenKey) {
          Accept(listen);
        } else if (key == kBackKey) {
          TakeBack();
        } else if (key >= kFirstId) {
          auto it = conns.find(key);
          if (it == conns.end()) continue;
          Conn& c = *it->second;
          if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) OnReadable(c);
          if ((events[i].events & EPOLLOUT) && c.state == Conn::State::Refusing) SendOut(c);
        }
      }
      ExpireTimers();
      ResumeAccept(listen);
      workers.Retry();
      closed.clear();
      // Thousands of connections have come and gone: the memory they held
      // goes back to the system.
      peakConns = std::max(peakConns, conns.size());
      if (peakConns > 1024 && conns.size() < peakConns / 8) {
        ::malloc_trim(0);
        peakConns = conns.size();
      }
    }
    // Everything ends at once: connections that wait, then the requests in
    // progress, whose next write fails.
    if (failed) s.stopping_ = true;
    std::vector<Conn*> waiting;
    for (auto& [id, c] : conns) {
      if (c->state != Conn::State::Working) waiting.push_back(c.get());
    }
    for (Conn* c : waiting) Close(*c);
    for (Conn* c : workers.Stop()) Close(*c);
    std::vector<std::pair<Conn*, After>> got;
    {
      std::lock_guard<std::mutex> lock(backMu);
      got.swap(given);
    }
    for (auto& [c, after] : got) Close(*c);
    for (auto it = conns.begin(); it != conns.end();) {
      auto next = std::next(it);
      Close(*it->second);
      it = next;
    }
    closed.clear();
    return !failed;
  }

  // --- answering, on a worker ---

  bool Route(const httplib::Request& req, httplib::Response& res) {
    for (const auto& [prefix, h] : prefixes) {
      if (HasPrefix(req.path, prefix)) {
        h(req, res);
        return true;
      }
    }
    const auto& exact = req.method == "POST" ? posts : gets;
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") return false;
    auto it = exact.find(req.path);
    if (it == exact.end()) return false;
    it->second(req, res);
    return true;
  }

  void Answer(Conn& c) {
    bool close = c.closing || (c.version == "HTTP/1.0" && !c.keepAlive) ||
                 c.served + 1 >= limits.requestsPerConnection;
    bool ok = false;
    try {
      ok = Respond(c, close);
    } catch (const std::exception&) {
      // Out of memory, say: the connection ends, the server goes on.
      ok = false;
    }
    EndRequest(c);
    c.served++;
    if (!ok) return GiveBack(c, After::Close);
    if (close) {
      ::shutdown(c.fd, SHUT_WR);
      return GiveBack(c, After::Linger);
    }
    GiveBack(c, After::Keep);
  }

  // Makes the library's request from what was taken, routes it and writes
  // the reply; false when the reply could not be written whole.
  bool Respond(Conn& c, bool& close) {
    httplib::Request req;
    req.method = c.method;
    req.version = c.version;
    req.target = c.target;
    size_t q = c.target.find('?');
    req.path = base::PercentDecode(std::string_view(c.target).substr(0, q));
    for (const auto& f : c.fields) {
      // Never honoured: replies are whole.
      if (EqualFold(c.Name(f), "Range")) continue;
      req.headers.emplace(std::string(c.Name(f)), std::string(c.Value(f)));
    }
    // A form body's values come before those of the query, as clients
    // that send both expect.
    if (c.form) ParseValues(c.body.View(), req.params);
    c.body.Free();
    if (q != std::string::npos) ParseValues(std::string_view(c.target).substr(q + 1), req.params);
    PeerOrLocal(c.fd, true, req.remote_addr, req.remote_port);
    PeerOrLocal(c.fd, false, req.local_addr, req.local_port);
    httplib::Response res;
    bool routed = false;
    try {
      routed = Route(req, res);
    } catch (const std::exception&) {
      // What the handler had made is let go (its provider told so).
      httplib::Response failed;
      failed.status = 500;
      std::swap(res, failed);
      routed = true;
    }
    if (res.status == -1) res.status = routed ? 200 : 404;
    return Reply(c, req, res, close);
  }

  // Writes to the connection of a worker, waiting for the client within the
  // write timeout. The reply's head is held back and goes out with the
  // first body bytes.
  class Out {
   public:
    Out(Impl& s, int fd) : s_(s), fd_(fd) {}
    void Head(std::string h) { head_ = std::move(h); }
    bool Write(const char* d, size_t n) {
      iovec v[2] = {{head_.data(), head_.size()}, {const_cast<char*>(d), n}};
      return Send(v, 2);
    }
    bool WriteChunk(const char* d, size_t n) {
      std::string size = fmt::format("{:x}\r\n", n);
      static const char kEnd[] = "\r\n";
      iovec v[4] = {{head_.data(), head_.size()},
                    {size.data(), size.size()},
                    {const_cast<char*>(d), n},
                    {const_cast<char*>(kEnd), 2}};
      return Send(v, 4);
    }
    bool Flush() { return Write(nullptr, 0); }

   private:
    bool Send(iovec* v, int n) {
      bool ok = SendAll(v, n);
      std::string().swap(head_);
      return ok;
    }
    bool SendAll(iovec* v, int n) {
      for (;;) {
        while (n > 0 && v->iov_len == 0) {
          v++;
          n--;
        }
        if (n == 0) return true;
        // A request in progress is not waited for once the server shuts down.
        if (s_.s.ShuttingDown()) return false;
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = static_cast<size_t>(n);
        ssize_t sent = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
          auto left = static_cast<size_t>(sent);
          while (left > 0) {
            size_t take = std::min(left, v->iov_len);
            v->iov_base = static_cast<char*>(v->iov_base) + take;
            v->iov_len -= take;
            left -= take;
            if (v->iov_len == 0 && left > 0) {
              v++;
              n--;
            }
          }
          continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!Await(fd_, POLLOUT, s_.s.wake_, Clock::now() + s_.limits.writeTimeout)) return false;
      }
    }

    Impl& s_;
    int fd_;
    std::string head_;
  };

  // Writes the reply. `close` says whether the connection ends after it,
  // and is set when the reply's body can only end with the connection.
  bool Reply(Conn& c, const httplib::Request& req, httplib::Response& res, bool& close) {
    const bool head = req.method == "HEAD";
    const bool http10 = req.version == "HTTP/1.0";
    enum class Framing { Length, Chunked, UntilClose } framing = Framing::Length;
    uint64_t length = 0;
    const bool provider = static_cast<bool>(res.content_provider_);
    if (provider) {
      if (res.content_length_ > 0) {
        length = res.content_length_;
      } else {
        // HTTP/1.0 knows no chunks: such a body ends with the connection.
        framing = res.is_chunked_content_provider_ && !http10 ? Framing::Chunked : Framing::UntilClose;
      }
    } else if (head && res.body.empty() && res.has_header("Content-Length")) {
      // The length of what a GET would be sent.
      length = ParseLength(res.get_header_value("Content-Length")).value_or(0);
    } else {
      length = res.body.size();
    }
    if (framing == Framing::UntilClose) close = true;

    std::string h = fmt::format("HTTP/1.1 {} {}\r\n", res.status, Reason(res.status));
    bool typed = false;
    for (const auto& [name, value] : res.headers) {
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
          EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive")) {
        continue;
      }
      if ((name + value).find_first_of("\r\n") != std::string::npos) continue;
      typed |= EqualFold(name, "Content-Type");
      h += name + ": " + value + "\r\n";
    }
    if (!typed && (provider || !res.body.empty())) h += "Content-Type: text/plain\r\n";
    if (framing == Framing::Length) h += fmt::format("Content-Length: {}\r\n", length);
    if (framing == Framing::Chunked) h += "Transfer-Encoding: chunked\r\n";
    if (close) {
      h += "Connection: close\r\n";
    } else {
      if (http10) h += "Connection: keep-alive\r\n";
      auto idle = std::chrono::duration_cast<std::chrono::seconds>(limits.idleTimeout).count();
      h += fmt::format("Keep-Alive: timeout={}, max={}\r\n", idle, limits.requestsPerConnection - c.served - 1);
    }
    h += "\r\n";

    Out out(*this, c.fd);
    out.Head(std::move(h));
    if (head || !provider) {
      if (!(head || res.body.empty() ? out.Flush() : out.Write(res.body.data(), res.body.size()))) return false;
      res.content_provider_success_ = true;
      return true;
    }

    uint64_t offset = 0;
    bool ok = true, done = false;
    httplib::DataSink sink;
    sink.is_writable = [&] { return ok && !s.ShuttingDown(); };
    sink.done = [&] { done = true; };
    if (framing == Framing::Length) {
      sink.write = [&](const char* d, size_t n) {
        // Never more than the length the head declared.
        if (!ok || n > length - offset) return ok = false;
        if (n > 0 && !out.Write(d, n)) return ok = false;
        offset += n;
        return true;
      };
      while (offset < length) {
        uint64_t before = offset;
        if (!res.content_provider_(static_cast<size_t>(offset), static_cast<size_t>(length - offset), sink) ||
            !ok || offset == before) {
          return false;
        }
      }
    } else {
      sink.write = [&](const char* d, size_t n) {
        if (!ok) return false;
        if (n == 0) return true;
        if (!(framing == Framing::Chunked ? out.WriteChunk(d, n) : out.Write(d, n))) return ok = false;
        offset += n;
        return true;
      };
      while (!done) {
        uint64_t before = offset;
        // A provider that neither writes nor ends would be asked forever.
        if (!res.content_provider_(static_cast<size_t>(offset), 0, sink) || !ok || (!done && offset == before)) {
          return false;
        }
      }
      if (framing == Framing::Chunked && !out.Write("0\r\n\r\n", 5)) return false;
    }
    if (!out.Flush()) return false;
    res.content_provider_success_ = true;
    return true;
  }
};

HTTPServer::HTTPServer(HTTPLimits limits) : impl_(std::make_unique<Impl>(*this, limits)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HTTPServer::~HTTPServer() {
  impl_.reset();
  if (listen_ >= 0) ::close(listen_);
  if (wake_ >= 0) ::close(wake_);
}

void HTTPServer::Get(const std::string& path, Handler h) { impl_->gets[path] = std::move(h); }
void HTTPServer::Post(const std::string& path, Handler h) { impl_->posts[path] = std::move(h); }
void HTTPServer::Prefix(const std::string& prefix, Handler h) {
  auto& p = impl_->prefixes;
  p.emplace_back(prefix, std::move(h));
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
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
  // The first address that binds; the first failure is the one reported.
  std::optional<base::Error> first;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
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
  if (listen_ >= 0) return base::Error("server already bound");
  listen_ = bound.fd_;
  bound.fd_ = -1;
  return bound.port_;
}

base::Result<int> HTTPServer::Bind(const std::string& address) {
  auto bound = BoundPort::Listen(address);
  if (!bound.ok()) return bound.error();
  return Adopt(**bound);
}

bool HTTPServer::Serve() {
  bool ok = listen_ >= 0 && wake_ >= 0 && impl_->back >= 0 && !ShuttingDown() && impl_->Run(listen_);
  // Serving ends with the listener: closed here, so the port is free.
  if (listen_ >= 0) ::close(listen_);
  listen_ = -1;
  return ShuttingDown() && (ok || !impl_->failed);
}

int HTTPServer::Shutdown() {
  stopping_ = true;
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  return impl_->busy.load();
}

}  // namespace metric

#include "metric/httpserver.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

bool IsRangeHeader(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  if (name.size() != 5) return false;
  for (size_t i = 0; i < 5; i++) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != "range"[i]) return false;
  }
  return true;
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

// The library reports a failed bind without its cause, so the cause is
// found by trying once more, for the text operators know.
base::Error BindFailure(const std::string& address, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc));
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    int err = errno;
    ::freeaddrinfo(res);
    return base::SysError(fmt::format("listen tcp {}: socket", address), err);
  }
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  rc = ::bind(fd, res->ai_addr, res->ai_addrlen);
  int err = errno;
  ::close(fd);
  ::freeaddrinfo(res);
  if (rc != 0) return base::SysError(fmt::format("listen tcp {}: bind", address), err);
  return base::Errorf("listen tcp {}: bind failed", address);
}

}  // namespace

// One accepted connection as the library's request processing reads and
// writes it. The whole head of a request is read here first, against the
// head deadline and size limit, and handed on without its Range headers.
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
  }
  void EndRequest() {
    if (counted_) s_.busy_--;
    counted_ = false;
  }
  // Waits up to `idle` for the first byte of another request on this
  // connection; false when none comes, the client closed or the server
  // shuts down.
  bool AwaitRequest(std::chrono::milliseconds idle) {
    if (pos_ < in_.size()) return true;
    return Fill(Clock::now() + idle) > 0;
  }

  bool is_readable() const override {
    return headPos_ < head_.size() || pos_ < in_.size() ||
           Await(fd_, POLLIN, s_.wake_, readDeadline_);
  }
  bool is_writable() const override {
    return !s_.ShuttingDown() && Await(fd_, POLLOUT, s_.wake_, Clock::now() + s_.limits_.writeTimeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!headRead_) {
      if (!ReadHead()) return -1;
      headRead_ = true;
    }
    if (headPos_ < head_.size()) {
      size_t n = std::min(size, head_.size() - headPos_);
      std::memcpy(ptr, head_.data() + headPos_, n);
      headPos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (pos_ == in_.size()) {
      ssize_t r = Fill(readDeadline_);
      if (r <= 0) return r;
    }
    size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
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

 private:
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

  // Reads up to the empty line that ends the head and keeps the head,
  // without its Range headers, for read(). False (the connection is to be
  // closed) when the head does not come whole in time or is too large.
  bool ReadHead() {
    size_t line = pos_;
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      size_t nl = in_.find('\n', line);
      if (nl == std::string::npos) {
        if (in_.size() - pos_ > s_.limits_.headMax) return TooLarge();
        size_t from = line - pos_;
        if (Fill(headDeadline_) <= 0) return false;
        line = pos_ + from;  // Fill may have moved the buffer's start
        continue;
      }
      size_t len = nl - line;
      if (len == 0 || (len == 1 && in_[line] == '\r')) end = nl + 1;
      line = nl + 1;
    }
    if (end - pos_ > s_.limits_.headMax) return TooLarge();
    bool first = true, kept = true;
    for (size_t at = pos_; at < end;) {
      size_t nl = in_.find('\n', at);
      std::string_view l(in_.data() + at, nl + 1 - at);
      if (first) {
        kept = true;
        first = false;
      } else if (!IsBlank(l[0])) {  // a folded line goes with the header it continues
        kept = !IsRangeHeader(l);
      }
      if (kept) head_.append(l);
      at = nl + 1;
    }
    pos_ = end;
    s_.busy_++;
    counted_ = true;
    return true;
  }

  bool TooLarge() {
    static constexpr std::string_view kReply =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large";
    (void)write(kReply.data(), kReply.size());
    return false;
  }

  HTTPServer& s_;
  int fd_;
  std::string in_;  // what the client sent and was not yet handed on
  size_t pos_ = 0;
  std::string head_;
  size_t headPos_ = 0;
  bool headRead_ = false;
  bool counted_ = false;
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
  // SO_REUSEADDR alone: a restart may bind while old connections linger in
  // TIME_WAIT, but a second process cannot share a port that is listening.
  set_socket_options([](socket_t fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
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

base::Result<int> HTTPServer::Bind(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  int port = hp->port;
  if (port == 0) {
    port = bind_to_any_port(host);
  } else if (!bind_to_port(host, port)) {
    port = -1;
  }
  if (port < 0) return BindFailure(address, host, hp->port);
  // Again, with a backlog the kernel caps at its own maximum
  // (net.core.somaxconn); the library asks for only a handful.
  ::listen(svr_sock_, std::numeric_limits<int>::max());
  return port;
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
      ret = process_request(c, left == 1, closed, nullptr);
      c.EndRequest();
      if (!ret || closed) break;
      left--;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace metric

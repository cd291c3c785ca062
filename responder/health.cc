#include "health.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>

#include "logger.h"

namespace parrystep {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Past this many connections the listener waits for one to end while the
// kernel's backlog keeps the new arrivals; stalled ones end at their head
// deadline, so the wait is short.
constexpr int kMaxConnections = 1024;
// Far beyond what a health checker sends; it caps what a connection buffers.
constexpr std::size_t kHeadMax = 64 << 10;
// For each wait on a client that is not taking the reply.
constexpr auto kWriteTimeout = 5s;

// Waits for `events` on `fd` until `deadline`; false on timeout, on failure
// and once `wake` is readable (the server shuts down).
bool awaitReady(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

bool isRangeHeader(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  constexpr std::string_view kRange = "range";
  return name.size() == kRange.size() &&
         std::equal(name.begin(), name.end(), kRange.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

void healthCheckHandler(const httplib::Request&, httplib::Response& res) {
  res.status = 204;
}

std::optional<int> parsePort(const std::string& text) {
  if (text.empty()) return 0;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (text.size() > 5) return std::nullopt;
    const int v = std::stoi(text);
    if (v > 65535) return std::nullopt;
    return v;
  }
  servent buf{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(text.c_str(), "tcp", &buf, scratch, sizeof scratch, &found) == 0 && found) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return std::nullopt;
}

// The HTTP library's parsing and replies, with the connection handling taken
// over: the library's own serves from a small fixed pool of threads and
// waits on each read separately, so a few clients that send half a head, or
// a byte now and then, would hold every thread.
class HealthServer::Listener : public httplib::Server {
 public:
  explicit Listener(std::chrono::milliseconds headTimeout);
  ~Listener() override;

  // Binds all local addresses at `port` (0: any free one); the bound port,
  // or 0 when none could be bound.
  int bindAll(int port);
  // Serves until wakeAll().
  void serve();
  // Callable from any thread, also before serve().
  void wakeAll();

 private:
  class Connection;
  class Tasks;

  bool process_and_close_socket(socket_t sock) override;
  bool stopping() const { return stopping_.load(); }
  // Runs on the listening thread, the only one that may stop the library's
  // accept loop without racing it.
  void stopIfStopping() {
    if (stopping_.load() && !stopped_.exchange(true)) stop();
  }

  const std::chrono::milliseconds headTimeout_;
  int wake_ = -1;  // eventfd, readable once wakeAll() has been called
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};
};

// One accepted connection as the library's request processing reads and
// writes it. Each request's head is read whole first, against its deadline
// and size limit; every request is answered from its head alone, so nothing
// past the head is handed on.
class HealthServer::Listener::Connection : public httplib::Stream {
 public:
  Connection(const Listener& l, int fd) : l_(l), fd_(fd) {}

  // Waits until `until` for the first byte of another request; false when
  // none comes, the client closed or the server shuts down.
  bool awaitRequest(Clock::time_point until) { return pos_ < in_.size() || fill(until) > 0; }

  // Reads up to the empty line that ends the head and keeps the head,
  // without its Range headers, for read(): the library would answer one it
  // cannot parse with 416, and this server answers 204 whatever is asked.
  // False when the head is not whole by `deadline` or is too large.
  bool readHead(Clock::time_point deadline) {
    head_.clear();
    headPos_ = 0;
    std::size_t line = pos_;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      const std::size_t nl = in_.find('\n', line);
      if (nl == std::string::npos) {
        if (in_.size() - pos_ > kHeadMax) return false;
        const std::size_t from = line - pos_;
        if (fill(deadline) <= 0) return false;
        line = pos_ + from;  // fill may have moved the buffer's start
        continue;
      }
      const std::size_t len = nl - line;
      if (len == 0 || (len == 1 && in_[line] == '\r')) end = nl + 1;
      line = nl + 1;
    }
    if (end - pos_ > kHeadMax) return false;
    bool kept = true;
    for (std::size_t at = pos_; at < end;) {
      const std::size_t nl = in_.find('\n', at);
      const std::string_view l(in_.data() + at, nl + 1 - at);
      // A folded line goes with the header it continues.
      if (at != pos_ && l[0] != ' ' && l[0] != '\t') kept = !isRangeHeader(l);
      if (kept) head_.append(l);
      at = nl + 1;
    }
    pos_ = end;
    return true;
  }

  bool is_readable() const override { return headPos_ < head_.size(); }
  bool is_writable() const override {
    return awaitReady(fd_, POLLOUT, l_.wake_, Clock::now() + kWriteTimeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, head_.size() - headPos_);
    std::memcpy(ptr, head_.data() + headPos_, n);
    headPos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = Clock::now() + kWriteTimeout;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!awaitReady(fd_, POLLOUT, l_.wake_, deadline)) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  // Nothing here reads the addresses.
  void get_remote_ip_and_port(std::string&, int&) const override {}
  void get_local_ip_and_port(std::string&, int&) const override {}
  socket_t socket() const override { return fd_; }

 private:
  // Appends what the client has sent, waiting until `deadline`: the count,
  // 0 once the client has closed, -1 on timeout, failure or shutdown.
  ssize_t fill(Clock::time_point deadline) {
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        in_.append(buf, static_cast<std::size_t>(n));
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!awaitReady(fd_, POLLIN, l_.wake_, deadline)) return -1;
    }
  }

  const Listener& l_;
  const int fd_;
  std::string in_;  // what the client sent and was not yet handed on
  std::size_t pos_ = 0;
  std::string head_;
  std::size_t headPos_ = 0;
};

// The library's task queue: a thread of its own for each connection.
// shutdown() waits for all of them, so none outlives the server.
class HealthServer::Listener::Tasks : public httplib::TaskQueue {
 public:
  explicit Tasks(Listener& l) : l_(l) {}

  void enqueue(std::function<void()> fn) override {
    l_.stopIfStopping();
    {
      std::unique_lock lock(mu_);
      while (running_ >= kMaxConnections && !l_.stopping()) cv_.wait_for(lock, 100ms);
      ++running_;
    }
    try {
      std::thread([this, fn]() mutable {
        fn();
        fn = nullptr;
        finished();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve it here rather than drop it unanswered.
      fn();
      finished();
    }
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

  void on_idle() override { l_.stopIfStopping(); }

 private:
  // The last use of this object by a connection's thread.
  void finished() {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }

  Listener& l_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

HealthServer::Listener::Listener(std::chrono::milliseconds headTimeout) : headTimeout_(headTimeout) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  new_task_queue = [this] { return new Tasks(*this); };
  // Only SO_REUSEADDR, not the library's SO_REUSEPORT: a port another
  // process listens on must count as taken, not be shared with it.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // How soon the accept loop sees a shutdown when no one connects.
  set_idle_interval(0, 100000);
  // Every method and path: routing runs after this and never sees the request.
  set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    healthCheckHandler(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // The library offers ranges on every HEAD reply.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.headers.erase("Accept-Ranges");
  });
}

HealthServer::Listener::~Listener() {
  // Bound but never served.
  if (svr_sock_ != INVALID_SOCKET && !is_running()) ::close(svr_sock_);
  if (wake_ >= 0) ::close(wake_);
}

int HealthServer::Listener::bindAll(int port) {
  // "::" also takes IPv4 where the host allows dual-stack sockets; hosts
  // without IPv6 still get the IPv4 listener.
  for (const char* host : {"::", "0.0.0.0"}) {
    int bound = 0;
    if (port == 0) {
      bound = bind_to_any_port(host);
    } else if (bind_to_port(host, port)) {
      bound = port;
    }
    if (bound > 0) {
      // Again, with a backlog the kernel caps at its own maximum
      // (net.core.somaxconn): the library asks for only a handful, which a
      // burst of connections overflows.
      ::listen(svr_sock_, std::numeric_limits<int>::max());
      return bound;
    }
  }
  return 0;
}

void HealthServer::Listener::serve() {
  // A wakeAll() from now on is seen by the accept loop as it idles or
  // accepts; one before this leaves the socket to the destructor.
  if (stopping()) return;
  (void)listen_after_bind();
  // Closed by now, by stop() or by the library after a failed accept, which
  // leaves the number behind.
  svr_sock_ = INVALID_SOCKET;
}

void HealthServer::Listener::wakeAll() {
  stopping_.store(true);
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

bool HealthServer::Listener::process_and_close_socket(socket_t sock) {
  bool ret = false;
  {
    Connection c(*this, sock);
    // The first head is due a head timeout after the connection was
    // accepted, a later one a head timeout after its first byte.
    const auto accepted = Clock::now();
    for (std::size_t left = keep_alive_max_count_; left > 0 && !stopping(); --left) {
      const bool first = left == keep_alive_max_count_;
      if (!first && !c.awaitRequest(Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_))) break;
      if (!c.readHead(first ? accepted + headTimeout_ : Clock::now() + headTimeout_)) break;
      bool closed = false;
      ret = process_request(c, left == 1, closed, nullptr);
      if (!ret || closed) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

HealthServer::HealthServer(std::string port, bool debug, std::chrono::milliseconds headTimeout)
    : portText_(std::move(port)),
      debug_(debug),
      server_(std::make_unique<Listener>(headTimeout)),
      task_([this] { serve(); }) {}

HealthServer::~HealthServer() { shutdown(true); }

void HealthServer::serve() {
  if (debug_) printLine("Starting health check listener...");
  const std::optional<int> port = parsePort(portText_);
  const int bound = port ? server_->bindAll(*port) : 0;
  port_.store(bound);
  if (bound > 0) server_->serve();
  if (debug_) printLine("Shutdown health check listener...");
}

void HealthServer::shutdown(bool wait) {
  server_->wakeAll();
  if (wait && task_.joinable()) task_.join();
}

std::unique_ptr<HealthServer> launchHealthCheckServer(const std::string& healthPort, bool debug) {
  return std::make_unique<HealthServer>(healthPort, debug);
}

}  // namespace parrystep

#include "health.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "logger.h"

namespace parrystep {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
  Listener(std::chrono::milliseconds headTimeout, int maxConnections);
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

  // What the listener knows of a connection that waits for a request (its
  // first, or the next on a kept-alive connection).
  struct Waiter {
    int fd = -1;
    bool waiting = false;
    bool givenUp = false;
    std::size_t progress = 0;  // bytes of the request head that have come
    Clock::time_point since;   // when the wait began
    std::size_t index = 0;     // in waiters_
  };

  void enlist(Waiter& w);
  void delist(Waiter& w);
  void setWaiting(Waiter& w, bool waiting, std::size_t progress, Clock::time_point since = {});
  // Ends the wait of the waiter that has made least progress, the one that
  // has waited longest among equals: it gives way to a new client at the
  // connection cap. False when no connection waits.
  bool giveUpOneWaiter();

  // Called by the accept loop for each accepted socket, through Tasks: the
  // socket goes to the lobby until its client sends something.
  bool process_and_close_socket(socket_t sock) override;
  // Serves the requests of a connection accepted at `accepted`, on the
  // calling thread, then closes it.
  void serveConnection(socket_t sock, Clock::time_point accepted);
  bool stopping() const { return stopping_.load(); }
  // Runs on the listening thread, the only one that may stop the library's
  // accept loop without racing it.
  void stopIfStopping() {
    if (stopping_.load() && !stopped_.exchange(true)) stop();
  }

  const std::chrono::milliseconds headTimeout_;
  const int maxConnections_;
  int wake_ = -1;  // eventfd, readable once wakeAll() has been called
  std::mutex waitersMu_;
  std::vector<Waiter*> waiters_;  // every connection, waiting or not
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};
};

// One accepted connection as the library's request processing reads and
// writes it. Each request's head is read whole first, against its deadline
// and size limit; every request is answered from its head alone, so nothing
// past the head is handed on.
class HealthServer::Listener::Connection : public httplib::Stream {
 public:
  Connection(Listener& l, int fd) : l_(l), fd_(fd) {
    waiter_.fd = fd;
    l_.enlist(waiter_);
  }
  ~Connection() override { l_.delist(waiter_); }

  // From `since` on, the connection waits for a request; it may be given
  // up for a new client until its head is whole.
  void beginWait(Clock::time_point since) {
    l_.setWaiting(waiter_, true, in_.size() - pos_, since);
  }
  void endWait() { l_.setWaiting(waiter_, false, 0); }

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
        l_.setWaiting(waiter_, waiter_.waiting, in_.size() - pos_);
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!awaitReady(fd_, POLLIN, l_.wake_, deadline)) return -1;
    }
  }

  Listener& l_;
  const int fd_;
  Waiter waiter_;
  std::string in_;  // what the client sent and was not yet handed on
  std::size_t pos_ = 0;
  std::string head_;
  std::size_t headPos_ = 0;
};

// The library's task queue, which takes each accepted socket. A socket
// waits in the lobby, with every other one that has sent nothing yet, on one
// thread for all of them: a client that connects and stays silent holds a
// socket and a few bytes, no thread. Once its client has sent something the
// connection is served on a thread of its own, up to the cap. A thread whose
// connection has ended waits a moment for the next one before it ends, so
// that a connection given up at the cap hands its thread straight to the one
// that replaces it. shutdown() waits for all of them, so none outlives the
// server.
class HealthServer::Listener::Tasks : public httplib::TaskQueue {
 public:
  explicit Tasks(Listener& l)
      : l_(l), lobbyMax_(8 * static_cast<std::size_t>(l.maxConnections_)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)), knock_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event wake{EPOLLIN, {.u64 = kWake}};
    epoll_event knock{EPOLLIN, {.u64 = kKnock}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, l_.wake_, &wake);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, knock_, &knock);
    try {
      lobby_ = std::thread([this] { runLobby(); });
    } catch (const std::system_error&) {
      // No lobby: each connection goes to a thread as it comes.
    }
  }
  ~Tasks() override {
    if (lobby_.joinable()) lobby_.join();
    ::close(epoll_);
    ::close(knock_);
  }

  void enqueue(std::function<void()> fn) override {
    l_.stopIfStopping();
    // `fn` hands the accepted socket to process_and_close_socket, which
    // hands it on to admit().
    admitting = this;
    fn();
    admitting = nullptr;
  }

  // From the accept loop: never waits, but for a server without a lobby.
  void admit(int fd) {
    if (!lobby_.joinable()) {
      handOver(fd, Clock::now());
      return;
    }
    {
      std::lock_guard lock(arrivalsMu_);
      arrivals_.push_back({fd, Clock::now()});
    }
    const uint64_t one = 1;
    (void)!::write(knock_, &one, sizeof one);
  }

  void shutdown() override {
    // The lobby ends once wakeAll() has been called, closing its sockets;
    // the accept loop, which has ended, may have left a few more.
    if (lobby_.joinable()) lobby_.join();
    for (const Arrival& a : arrivals_) ::close(a.fd);
    arrivals_.clear();
    std::unique_lock lock(mu_);
    ending_ = true;
    work_.notify_all();
    slotFree_.wait(lock, [&] { return threads_ == 0; });
  }

  void on_idle() override { l_.stopIfStopping(); }

  static thread_local Tasks* admitting;

 private:
  static constexpr uint64_t kWake = ~uint64_t{0};
  static constexpr uint64_t kKnock = ~uint64_t{0} - 1;

  struct Arrival {
    int fd;
    Clock::time_point accepted;
  };
  struct Guest {
    int fd;
    Clock::time_point accepted;
    bool present;  // false once it has left the lobby
  };

  void runLobby() {
    // Guests in the order they came, which is also the order their head
    // deadlines fall due; `where` finds a guest by its socket.
    std::deque<Guest> queue;
    std::vector<std::size_t> where;  // by socket: 1 + index into `queue` from `base`
    std::size_t base = 0, present = 0;
    auto leave = [&](int fd, bool serve) {
      Guest& g = queue[where[fd] - 1 - base];
      g.present = false;
      where[fd] = 0;
      --present;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      if (serve) {
        handOver(fd, g.accepted);
      } else {
        ::close(fd);
      }
    };
    epoll_event events[256];
    for (;;) {
      int timeout = -1;
      while (!queue.empty() && !queue.front().present) {
        queue.pop_front();
        ++base;
      }
      if (!queue.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            queue.front().accepted + l_.headTimeout_ - Clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
      }
      const int n = ::epoll_wait(epoll_, events, 256, timeout);
      if (n < 0 && errno != EINTR) break;
      bool stop = false;
      for (int i = 0; i < n; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == kWake) {
          stop = true;
        } else if (key == kKnock) {
          uint64_t count = 0;
          (void)!::read(knock_, &count, sizeof count);
          std::vector<Arrival> arrived;
          {
            std::lock_guard lock(arrivalsMu_);
            arrived.swap(arrivals_);
          }
          for (const Arrival& a : arrived) {
            const int fd = a.fd;
            epoll_event in{EPOLLIN | EPOLLRDHUP, {.u64 = static_cast<uint64_t>(fd)}};
            if (fd < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &in) != 0) {
              if (fd >= 0) ::close(fd);
              continue;
            }
            if (where.size() <= static_cast<std::size_t>(fd)) where.resize(fd + 1, 0);
            queue.push_back({fd, a.accepted, true});
            where[fd] = base + queue.size();
            ++present;
            // Past its room the lobby's longest guest gives way.
            while (present > lobbyMax_) {
              while (!queue.front().present) {
                queue.pop_front();
                ++base;
              }
              leave(queue.front().fd, false);
            }
          }
        } else {
          const int fd = static_cast<int>(key);
          if (static_cast<std::size_t>(fd) < where.size() && where[fd] != 0) leave(fd, true);
        }
      }
      if (stop || l_.stopping()) break;
      // Guests that have sent nothing by their head deadline.
      const auto now = Clock::now();
      for (std::size_t i = 0; i < queue.size() && queue[i].accepted + l_.headTimeout_ <= now; ++i)
        if (queue[i].present) leave(queue[i].fd, false);
    }
    for (Guest& g : queue)
      if (g.present) ::close(g.fd);
  }

  // Serves `fd` on a thread of the pool; waits while every slot is taken.
  void handOver(int fd, Clock::time_point accepted) {
    std::unique_lock lock(mu_);
    // At the cap a connection that waits for a request gives way, so that
    // the new client (the check that matters, perhaps) is served at once
    // whatever the others hold. Only while every connection is busy with a
    // request does the new one wait for a slot.
    while (serving_ >= l_.maxConnections_ && !l_.stopping()) {
      const bool gaveWay = l_.giveUpOneWaiter();
      slotFree_.wait_for(lock, gaveWay ? 1s : 100ms,
                         [&] { return serving_ < l_.maxConnections_; });
    }
    ++serving_;
    auto job = [this, fd, accepted] { l_.serveConnection(fd, accepted); };
    if (idle_ > queued_.size()) {
      queued_.push_back(job);
      work_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread([this, job] { run(job); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve it here rather than drop it unanswered.
      run(job, false);
    }
  }

  // Serves `job`, then (with `stay`) the next ones handed over while it
  // waits, until none comes for a while.
  void run(std::function<void()> job, bool stay = true) {
    std::unique_lock lock(mu_);
    for (;;) {
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --serving_;
      slotFree_.notify_all();
      if (!stay) break;
      ++idle_;
      work_.wait_for(lock, 2s, [&] { return !queued_.empty() || ending_; });
      --idle_;
      if (queued_.empty()) break;
      job = std::move(queued_.front());
      queued_.pop_front();
    }
    // The last use of this object by the thread.
    --threads_;
    slotFree_.notify_all();
  }

  Listener& l_;
  const std::size_t lobbyMax_;
  const int epoll_;
  const int knock_;  // eventfd: arrivals are waiting
  std::thread lobby_;
  std::mutex arrivalsMu_;
  std::vector<Arrival> arrivals_;

  std::mutex mu_;
  std::condition_variable slotFree_;  // serving_ or threads_ went down
  std::condition_variable work_;      // a connection was handed over
  std::deque<std::function<void()>> queued_;
  int serving_ = 0;       // connections handed over and not yet ended
  int threads_ = 0;
  std::size_t idle_ = 0;  // threads waiting for a connection
  bool ending_ = false;
};

thread_local HealthServer::Listener::Tasks* HealthServer::Listener::Tasks::admitting = nullptr;

HealthServer::Listener::Listener(std::chrono::milliseconds headTimeout, int maxConnections)
    : headTimeout_(headTimeout), maxConnections_(std::max(1, maxConnections)) {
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

void HealthServer::Listener::enlist(Waiter& w) {
  std::lock_guard lock(waitersMu_);
  w.index = waiters_.size();
  waiters_.push_back(&w);
}

void HealthServer::Listener::delist(Waiter& w) {
  std::lock_guard lock(waitersMu_);
  waiters_.back()->index = w.index;
  waiters_[w.index] = waiters_.back();
  waiters_.pop_back();
}

void HealthServer::Listener::setWaiting(Waiter& w, bool waiting, std::size_t progress,
                                        Clock::time_point since) {
  std::lock_guard lock(waitersMu_);
  if (waiting && !w.waiting) w.since = since;
  w.waiting = waiting;
  w.progress = progress;
}

bool HealthServer::Listener::giveUpOneWaiter() {
  std::lock_guard lock(waitersMu_);
  Waiter* pick = nullptr;
  for (Waiter* w : waiters_) {
    if (!w->waiting || w->givenUp) continue;
    if (pick == nullptr || w->progress < pick->progress ||
        (w->progress == pick->progress && w->since < pick->since))
      pick = w;
  }
  if (pick == nullptr) return false;
  pick->givenUp = true;
  // Its thread sees the end of the stream, stops waiting and closes the
  // socket, which is listed, and so open, until then.
  ::shutdown(pick->fd, SHUT_RDWR);
  return true;
}

bool HealthServer::Listener::process_and_close_socket(socket_t sock) {
  if (Tasks::admitting != nullptr) {
    Tasks::admitting->admit(sock);
    return true;
  }
  serveConnection(sock, Clock::now());
  return true;
}

void HealthServer::Listener::serveConnection(socket_t sock, Clock::time_point accepted) {
  {
    Connection c(*this, sock);
    // The first head is due a head timeout after the connection was
    // accepted, a later one a head timeout after its first byte.
    for (std::size_t left = keep_alive_max_count_; left > 0 && !stopping(); --left) {
      const bool first = left == keep_alive_max_count_;
      c.beginWait(first ? accepted : Clock::now());
      if (!first && !c.awaitRequest(Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_))) break;
      if (!c.readHead(first ? accepted + headTimeout_ : Clock::now() + headTimeout_)) break;
      c.endWait();
      bool closed = false;
      if (!process_request(c, left == 1, closed, nullptr) || closed) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

HealthServer::HealthServer(std::string port, bool debug, std::chrono::milliseconds headTimeout,
                           int maxConnections)
    : portText_(std::move(port)),
      debug_(debug),
      server_(std::make_unique<Listener>(headTimeout, maxConnections)),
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

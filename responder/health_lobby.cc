#include "health.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <queue>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "logger.h"

namespace parrystep {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Far beyond what a health checker sends; it caps what a connection buffers.
constexpr std::size_t kHeadMax = 64 << 10;
// How long a client that is not taking its answer has for each part of it.
constexpr auto kWriteTimeout = 5s;
// How long a connection closed after its answer goes on taking what its
// client still sends, and how much of it: closing a socket with unread bytes
// resets the connection, and a reset throws away an answer the client has
// not yet received.
constexpr auto kDrainTime = 1s;
constexpr std::size_t kDrainMax = 256 << 10;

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
// over: the library's own accepts on a thread of its own that wakes now and
// then to see whether it is to stop, and serves from a small fixed pool of
// threads that wait on each read separately, so a few clients that send
// half a head, or a byte now and then, would hold every thread.
class HealthServer::Listener : public httplib::Server {
 public:
  Listener(std::chrono::milliseconds headTimeout, int maxConnections);
  ~Listener() override;

  // Binds all local addresses at `port` (0: any free one); the bound port,
  // or 0 when none could be bound.
  int bindAll(int port);
  // Accepts and serves connections until requestStop().
  void serve();
  // Callable from any thread, also before serve().
  void requestStop();

 private:
  struct Connection;
  class RequestStream;
  class Lobby;

  // Answers the requests whose heads `c` holds whole, on the calling
  // thread, up to one whose answer the client has not taken at once (the
  // rest of it is left in `c.out`); true when the connection is to wait for
  // its next request.
  bool answer(Connection& c);
  bool stopping() const { return stopping_.load(); }

  const std::chrono::milliseconds headTimeout_;
  const int maxConnections_;
  int stopEvent_ = -1;  // eventfd, readable once requestStop() has been called
  int listen_ = -1;     // the listening socket, once bound
  std::atomic<bool> stopping_{false};
};

// A connection and what its client has sent that is not answered yet. It is
// in the lobby while it waits for a request and on an answering thread while
// its requests are answered.
struct HealthServer::Listener::Connection {
  // What it waits for in the lobby: a request, its client to take the
  // answer, or (its write side shut) its client to close.
  enum class Wait { Request, Taking, Closing };
  int fd = -1;
  Wait wait = Wait::Request;
  std::string in;            // begins with the request awaited
  std::string out;           // the answer not yet taken by the client
  bool closeAfter = false;   // the connection ends once `out` is taken
  std::size_t drained = 0;   // bytes discarded while closing
  std::size_t scanned = 0;   // `in` holds no end of a head before this
  Clock::time_point since;   // when the wait for that request began
  Clock::time_point due;     // when the connection is closed unless its head is whole
  bool begun = false;        // the request has begun, so its head deadline runs
  std::size_t requestsLeft = 0;
  uint64_t turn = 0;         // names one wait of one connection, for the deadlines
  // What it is filed under in the lobby's orders of giving way.
  Clock::time_point filedSince;
  std::size_t filedHeld = 0;
};

namespace {

// The end of the request head at the start of `in` (just past the empty
// line that ends it), or npos. `from` is where the search resumes: the
// start of the first line not yet complete.
std::size_t headEnd(std::string_view in, std::size_t& from) {
  for (;;) {
    const std::size_t nl = in.find('\n', from);
    if (nl == std::string_view::npos) return std::string_view::npos;
    const bool empty = nl == from || (nl == from + 1 && in[from] == '\r');
    from = nl + 1;
    if (empty) return from;
  }
}

// Sends what the socket `fd` takes of `data` at once, without waiting: the
// number of bytes sent, or -1 when the connection has failed.
ssize_t sendNow(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    break;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

// One connection's requests as the library's request processing reads and
// writes them: each is answered from its head alone, which the lobby has
// seen arrive whole, so nothing past the head is handed on.
class HealthServer::Listener::RequestStream : public httplib::Stream {
 public:
  explicit RequestStream(Connection& c) : c_(c) {}

  // Takes the next request's head out of what the client has sent and keeps
  // it, without its Range headers, for read(): the library would answer one
  // it cannot parse with 416, and this server answers 204 whatever is
  // asked. False when no whole head has come.
  bool takeHead() {
    std::size_t from = 0;
    const std::size_t end = headEnd(c_.in, from);
    if (end == std::string::npos) {
      c_.scanned = from;
      return false;
    }
    head_.clear();
    headPos_ = 0;
    bool kept = true;
    for (std::size_t at = 0; at < end;) {
      const std::size_t nl = c_.in.find('\n', at);
      const std::string_view l(c_.in.data() + at, nl + 1 - at);
      // A folded line goes with the header it continues.
      if (at != 0 && l[0] != ' ' && l[0] != '\t') kept = !isRangeHeader(l);
      if (kept) head_.append(l);
      at = nl + 1;
    }
    c_.in.erase(0, end);
    c_.scanned = 0;
    return true;
  }

  bool is_readable() const override { return headPos_ < head_.size(); }
  // What cannot be sent at once is kept for the lobby to send.
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, head_.size() - headPos_);
    std::memcpy(ptr, head_.data() + headPos_, n);
    headPos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Sends what the socket takes at once; the rest waits in the connection, so
  // that a client not taking its answer holds no thread (the lobby sends it
  // when the client makes room).
  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    // Sent now only when nothing of an earlier write waits, which goes first.
    if (c_.out.empty()) {
      const ssize_t n = sendNow(c_.fd, ptr, size);
      if (n < 0) return -1;
      done = static_cast<std::size_t>(n);
    }
    c_.out.append(ptr + done, size - done);
    return static_cast<ssize_t>(size);
  }

  // Nothing here reads the addresses.
  void get_remote_ip_and_port(std::string&, int&) const override {}
  void get_local_ip_and_port(std::string&, int&) const override {}
  socket_t socket() const override { return c_.fd; }

 private:
  Connection& c_;
  std::string head_;
  std::size_t headPos_ = 0;
};

// Every connection that waits for a request (its client has sent nothing
// yet, or part of a head, or it is kept alive between requests) waits in the
// lobby, with all the others, on one thread, which also accepts them: the
// lobby reads what clients send until a head is whole, so a waiting client
// holds a socket and the bytes it sent, never a thread, and a wave of them
// costs the lobby a read each. A connection whose head is whole is answered
// on a thread of its own, up to the cap, and comes back to the lobby to wait
// for its next request. A thread whose connection has gone waits a moment
// for the next one before it ends, so that threads are reused rather than
// made for each request. The lobby sleeps until a client sends, connects or
// is due, and run() waits for the answering threads before it returns, so
// none outlives the server.
class HealthServer::Listener::Lobby {
 public:
  explicit Lobby(Listener& l)
      : l_(l), room_(8 * static_cast<std::size_t>(l.maxConnections_)),
        // Connections taken from the listening socket at a time: those
        // already in are read between batches, so a newcomer has its head
        // read before the batches after it could fill the room.
        acceptBatch_(static_cast<int>(std::clamp<std::size_t>(room_ / 4, 1, 128))),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        handBackEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Lobby() {
    if (epoll_ >= 0) ::close(epoll_);
    if (handBackEvent_ >= 0) ::close(handBackEvent_);
  }
  Lobby(const Lobby&) = delete;
  Lobby& operator=(const Lobby&) = delete;

  // Accepts and serves until requestStop() (or until the listening socket
  // fails), then closes every connection.
  void run() {
    if (watch(l_.stopEvent_, kStop) && watch(handBackEvent_, kHandedBack) &&
        watch(l_.listen_, kListen)) {
      serve();
    }
    for (auto& c : byFd_)
      if (c) closeConnection(*c);
    for (auto& c : ready_) closeConnection(*c);
    endAnswering();
  }

 private:
  static constexpr uint64_t kStop = ~uint64_t{0};
  static constexpr uint64_t kHandedBack = ~uint64_t{0} - 1;
  static constexpr uint64_t kListen = ~uint64_t{0} - 2;
  // What waiting connections may hold in all, in bytes of heads not yet
  // whole; past it, the one holding most gives way.
  static constexpr std::size_t kLobbyBytes = 16 << 20;
  // How long accepting rests when no descriptor can be had and no waiting
  // connection can give one up (all are being answered), unless one is
  // closed sooner; or when the kernel is short of memory.
  static constexpr auto kAcceptRest = 100ms;

  using Connections = std::vector<std::unique_ptr<Connection>>;
  struct Due {
    Clock::time_point at;
    int fd;
    uint64_t turn;
    bool operator>(const Due& o) const { return at > o.at; }
  };

  // The only reference to the socket, so closing it also takes it out of
  // the lobby's epoll set.
  static void closeConnection(Connection& c) { ::close(c.fd); }

  bool watch(int fd, uint64_t key) {
    epoll_event ev{EPOLLIN, {.u64 = key}};
    return epoll_ >= 0 && fd >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // From an answering thread: hands `c` back to the lobby.
  void handBack(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(handBackMu_);
      handedBack_.push_back(std::move(c));
    }
    const uint64_t one = 1;
    (void)!::write(handBackEvent_, &one, sizeof one);
  }

  // --- The lobby's own, on its thread only.

  void serve() {
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 256, nextTimeout());
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == kStop) return;
        if (key == kHandedBack) {
          takeHandedBack();
        } else if (key == kListen) {
          if (!acceptSome()) return;
        } else {
          serveConnection(static_cast<int>(key));
        }
      }
      if (l_.stopping()) return;
      const auto now = Clock::now();
      expire(now);
      if (resting_ && (freed_ || now >= restUntil_)) rest(false);
      dispatchReady();
    }
  }

  // Takes in the connections waiting at the listening socket, a batch at a
  // time; false when the socket has failed for good.
  bool acceptSome() {
    for (int i = 0; i < acceptBatch_; ++i) {
      const int fd = ::accept4(l_.listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        admit(fd);
        continue;
      }
      switch (errno) {
        case EAGAIN:
          return true;
        case EMFILE:
        case ENFILE:
          // No descriptor for the next client: the connection that has
          // waited longest makes room for it, rather than every client
          // waiting behind the one that cannot be taken in.
          if (!ages_.empty()) {
            dropConnection(ages_.begin()->second);
            continue;
          }
          rest(true);
          return true;
        case ENOBUFS:
        case ENOMEM:
          rest(true);
          return true;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EFAULT:
          return false;
        default:
          // That connection failed before it was taken (reset by its
          // client, say): the next one.
          continue;
      }
    }
    return true;
  }

  // Stops watching the listening socket for a while (see kAcceptRest), or
  // watches it again.
  void rest(bool on) {
    resting_ = on;
    freed_ = false;
    restUntil_ = Clock::now() + kAcceptRest;
    epoll_event ev{on ? 0u : static_cast<uint32_t>(EPOLLIN), {.u64 = kListen}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, l_.listen_, &ev);
  }

  void admit(int fd) {
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->since = Clock::now();
    c->due = c->since + l_.headTimeout_;
    c->begun = true;  // the first head is due a head timeout after the connection
    c->requestsLeft = l_.keep_alive_max_count_;
    enter(std::move(c));
    // A prompt client has sent its request while it waited to be accepted.
    if (static_cast<std::size_t>(fd) < byFd_.size() && byFd_[fd]) readRequest(*byFd_[fd]);
  }

  void takeHandedBack() {
    uint64_t count = 0;
    (void)!::read(handBackEvent_, &count, sizeof count);
    Connections back;
    {
      std::lock_guard lock(handBackMu_);
      back.swap(handedBack_);
    }
    const auto now = Clock::now();
    for (auto& c : back) {
      c->since = now;
      switch (c->wait) {
        case Connection::Wait::Request: awaitNextRequest(*c, now); break;
        case Connection::Wait::Taking: c->due = now + kWriteTimeout; break;
        case Connection::Wait::Closing: c->due = now + kDrainTime; break;
      }
      enter(std::move(c));
    }
  }

  // The next request must begin within the keep-alive time of the last
  // answer, and its head be whole a head timeout after its first byte.
  void awaitNextRequest(Connection& c, Clock::time_point now) {
    c.wait = Connection::Wait::Request;
    c.begun = !c.in.empty();
    c.due = now + (c.begun ? l_.headTimeout_ : std::chrono::seconds(l_.keep_alive_timeout_sec_));
  }

  static uint32_t events(const Connection& c) {
    // A client that is not taking its answer is not read meanwhile.
    return c.wait == Connection::Wait::Taking ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
  }

  static std::size_t held(const Connection& c) { return c.in.capacity() + c.out.capacity(); }

  void enter(std::unique_ptr<Connection> c) {
    // Past its room the lobby makes room before the newcomer comes in, so a
    // new client (the check that matters, perhaps) is never the one that
    // gives way: the one that has waited longest does.
    while (present_ >= room_ && !ages_.empty()) dropConnection(ages_.begin()->second);
    const int fd = c->fd;
    epoll_event in{events(*c), {.u64 = static_cast<uint64_t>(fd)}};
    if (fd < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &in) != 0) {
      if (fd >= 0) closeConnection(*c);
      freed_ = true;
      return;
    }
    if (byFd_.size() <= static_cast<std::size_t>(fd)) byFd_.resize(fd + 1);
    c->turn = ++turns_;
    file(*c);
    due_.push({c->due, fd, c->turn});
    ++present_;
    byFd_[fd] = std::move(c);
  }

  // Files `c` in the orders in which waiting connections give way: by how
  // long they have waited, and by what they hold.
  void file(Connection& c) {
    c.filedSince = c.since;
    c.filedHeld = held(c);
    ages_.emplace(c.filedSince, c.fd);
    sizes_.emplace(c.filedHeld, c.fd);
    bytes_ += c.filedHeld;
  }
  void unfile(const Connection& c) {
    ages_.erase({c.filedSince, c.fd});
    sizes_.erase({c.filedHeld, c.fd});
    bytes_ -= c.filedHeld;
  }
  // After what `c` holds or when its wait began has changed.
  void refile(Connection& c) {
    unfile(c);
    file(c);
  }

  // Lets `c`, in the lobby, wait for `wait` from now on, until `c.due`.
  void rewait(Connection& c, Connection::Wait wait) {
    c.wait = wait;
    epoll_event ev{events(c), {.u64 = static_cast<uint64_t>(c.fd)}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    c.turn = ++turns_;
    due_.push({c.due, c.fd, c.turn});
  }

  // Takes `fd` out of the lobby.
  std::unique_ptr<Connection> takeOut(int fd) {
    std::unique_ptr<Connection> c = std::move(byFd_[fd]);
    unfile(*c);
    --present_;
    return c;
  }

  // Takes `fd` out of the lobby to be answered.
  void sendToAnswer(int fd) {
    std::unique_ptr<Connection> c = takeOut(fd);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ready_.push_back(std::move(c));
    // At once, rather than behind the rest of what the lobby has at hand.
    dispatchReady();
  }

  // Takes `fd` out of the lobby and closes it.
  void dropConnection(int fd) {
    closeConnection(*takeOut(fd));
    freed_ = true;
  }

  void serveConnection(int fd) {
    if (static_cast<std::size_t>(fd) >= byFd_.size() || !byFd_[fd]) return;
    switch (byFd_[fd]->wait) {
      case Connection::Wait::Request: readRequest(*byFd_[fd]); break;
      case Connection::Wait::Taking: sendAnswer(*byFd_[fd]); break;
      case Connection::Wait::Closing: drain(*byFd_[fd]); break;
    }
  }

  // Sends what the client makes room for of its answer; once it has all of
  // it, the connection waits for its next request, or is closed.
  void sendAnswer(Connection& c) {
    const int fd = c.fd;
    const ssize_t n = sendNow(fd, c.out.data(), c.out.size());
    if (n < 0) {
      dropConnection(fd);
      return;
    }
    const auto sent = static_cast<std::size_t>(n);
    const auto now = Clock::now();
    if (sent < c.out.size()) {
      if (sent > 0) {
        // Some taken: the rest has its own time.
        c.out.erase(0, sent);
        c.due = now + kWriteTimeout;
        rewait(c, Connection::Wait::Taking);
      }
      return;
    }
    std::string().swap(c.out);
    c.since = now;
    refile(c);
    if (c.closeAfter) {
      startClosing(c, now);
    } else if (headEnd(c.in, c.scanned) != std::string::npos) {
      // The next request came whole with the last one.
      sendToAnswer(fd);
    } else {
      awaitNextRequest(c, now);
      rewait(c, Connection::Wait::Request);
    }
  }

  // Its answer sent, the connection is shut for writing and takes what its
  // client still sends until the client closes it, for a while.
  void startClosing(Connection& c, Clock::time_point now) {
    ::shutdown(c.fd, SHUT_WR);
    c.due = now + kDrainTime;
    rewait(c, Connection::Wait::Closing);
  }

  void drain(Connection& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.drained += static_cast<std::size_t>(n);
        if (c.drained <= kDrainMax) continue;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      // Closed by the client, so nothing is left unread that could reset
      // the answer; or failed; or the client sends on past what is taken.
      dropConnection(c.fd);
      return;
    }
  }

  void readRequest(Connection& c) {
    const int fd = c.fd;
    const std::size_t had = c.in.size();
    bool ended = false;
    char buf[4096];
    // Up to one byte past the largest head, which ends the connection.
    while (c.in.size() <= kHeadMax) {
      const std::size_t want = std::min(sizeof buf, kHeadMax + 1 - c.in.size());
      const ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < want) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The end of the stream, or a failure: nothing more will come.
      ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    if (c.in.size() > had) refile(c);
    if (c.in.size() > had && headEnd(c.in, c.scanned) != std::string::npos) {
      // The connection is answered even if its client has stopped sending.
      sendToAnswer(fd);
      return;
    }
    if (ended || c.in.size() > kHeadMax) {
      dropConnection(fd);
      return;
    }
    if (c.in.size() > had && !c.begun) {
      c.begun = true;
      c.due = Clock::now() + l_.headTimeout_;
      c.turn = ++turns_;
      due_.push({c.due, fd, c.turn});
    }
    while (bytes_ > kLobbyBytes && !sizes_.empty()) dropConnection(sizes_.rbegin()->second);
  }

  bool current(const Due& d) const {
    return static_cast<std::size_t>(d.fd) < byFd_.size() && byFd_[d.fd] &&
           byFd_[d.fd]->turn == d.turn;
  }

  // Closes the connections whose head is overdue.
  void expire(Clock::time_point now) {
    while (!due_.empty() && due_.top().at <= now) {
      const Due d = due_.top();
      due_.pop();
      if (current(d)) dropConnection(d.fd);
    }
  }

  // Until the next deadline, or for ever when none is pending.
  int nextTimeout() {
    while (!due_.empty() && !current(due_.top())) due_.pop();
    std::optional<Clock::time_point> next;
    if (!due_.empty()) next = due_.top().at;
    if (resting_ && (!next || restUntil_ < *next)) next = restUntil_;
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
  }

  // Hands connections whose head is whole to answering threads, as long as
  // there is room under the cap.
  void dispatchReady() {
    while (!ready_.empty()) {
      if (!handOver(ready_.front())) {
        // An answering thread wakes the lobby when it has made room.
        readyWaiting_.store(true);
        return;
      }
      ready_.pop_front();
    }
  }

  // --- The answering threads.

  // Starts answering `c` on a thread of the pool; false at the cap.
  bool handOver(std::unique_ptr<Connection>& c) {
    std::unique_lock lock(mu_);
    if (serving_ >= l_.maxConnections_) return false;
    ++serving_;
    queued_.push_back(std::move(c));
    if (idle_ >= queued_.size()) {
      work_.notify_one();
      return true;
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { answerHandedOver(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: answer it here rather than drop it unanswered.
      answerHandedOver(false);
    }
    return true;
  }

  // Answers the connections handed over, and (with `stay`) the next ones
  // handed over while it waits, until none comes for a while.
  void answerHandedOver(bool stay = true) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queued_.empty()) {
        if (!stay) break;
        ++idle_;
        work_.wait_for(lock, 2s, [&] { return !queued_.empty() || ending_; });
        --idle_;
        if (queued_.empty()) break;
      }
      std::unique_ptr<Connection> c = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      const bool keep = l_.answer(*c);
      if (l_.stopping()) {
        closeConnection(*c);
      } else {
        if (!c->out.empty()) {
          // The lobby sends the rest when the client makes room for it.
          c->wait = Connection::Wait::Taking;
          c->closeAfter = !keep;
        } else if (keep) {
          c->wait = Connection::Wait::Request;
        } else {
          // Shut for writing behind the answer; the lobby closes it once the
          // client has, or after a while.
          ::shutdown(c->fd, SHUT_WR);
          c->wait = Connection::Wait::Closing;
        }
        handBack(std::move(c));
      }
      c.reset();
      lock.lock();
      --serving_;
      slotFree_.notify_all();
      if (readyWaiting_.exchange(false)) {
        const uint64_t one = 1;
        (void)!::write(handBackEvent_, &one, sizeof one);
      }
    }
    // The last use of this object by the thread.
    --threads_;
    slotFree_.notify_all();
  }

  // Waits for the answering threads, and closes what they hand back.
  void endAnswering() {
    std::unique_lock lock(mu_);
    ending_ = true;
    work_.notify_all();
    slotFree_.wait(lock, [&] { return threads_ == 0; });
    for (auto& c : queued_) closeConnection(*c);
    queued_.clear();
    lock.unlock();
    std::lock_guard handingBack(handBackMu_);
    for (auto& c : handedBack_) closeConnection(*c);
    handedBack_.clear();
  }

  Listener& l_;
  const std::size_t room_;
  const int acceptBatch_;
  const int epoll_;
  const int handBackEvent_;  // eventfd: returns are waiting, or a slot came free

  std::mutex handBackMu_;
  Connections handedBack_;  // answered and kept alive, for the lobby

  // The lobby thread's.
  Connections byFd_;  // the waiting connections, by socket
  // The same, by when their wait began and by what they hold.
  std::set<std::pair<Clock::time_point, int>> ages_;
  std::set<std::pair<std::size_t, int>> sizes_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;  // head deadlines
  std::deque<std::unique_ptr<Connection>> ready_;  // heads whole, waiting for room under the cap
  std::size_t present_ = 0;
  std::size_t bytes_ = 0;  // what the waiting connections' buffers hold
  uint64_t turns_ = 0;
  bool resting_ = false;   // the listening socket is not watched for now
  bool freed_ = false;     // a connection was closed since accepting rested
  Clock::time_point restUntil_;
  std::atomic<bool> readyWaiting_{false};

  std::mutex mu_;
  std::condition_variable slotFree_;  // serving_ or threads_ went down
  std::condition_variable work_;      // a connection was handed over
  std::deque<std::unique_ptr<Connection>> queued_;
  int serving_ = 0;       // connections handed over and not yet done with
  int threads_ = 0;
  std::size_t idle_ = 0;  // threads waiting for a connection
  bool ending_ = false;
};

HealthServer::Listener::Listener(std::chrono::milliseconds headTimeout, int maxConnections)
    : headTimeout_(headTimeout), maxConnections_(std::max(1, maxConnections)) {
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Only SO_REUSEADDR, not the library's SO_REUSEPORT: a port another
  // process listens on must count as taken, not be shared with it.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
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
  if (listen_ >= 0) ::close(listen_);
  if (stopEvent_ >= 0) ::close(stopEvent_);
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
      // The lobby accepts on it; the library's own accept loop never runs.
      listen_ = svr_sock_.exchange(INVALID_SOCKET);
      ::fcntl(listen_, F_SETFL, ::fcntl(listen_, F_GETFL) | O_NONBLOCK);
      // Again, with a backlog the kernel caps at its own maximum
      // (net.core.somaxconn): the library asks for only a handful, which a
      // burst of connections overflows.
      ::listen(listen_, std::numeric_limits<int>::max());
      return bound;
    }
  }
  return 0;
}

void HealthServer::Listener::serve() {
  // A requestStop() from here on wakes the lobby as soon as it waits.
  if (stopping()) return;
  Lobby(*this).run();
}

void HealthServer::Listener::requestStop() {
  stopping_.store(true);
  if (stopEvent_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(stopEvent_, &one, sizeof one);
  }
}

bool HealthServer::Listener::answer(Connection& c) {
  RequestStream stream(c);
  while (c.requestsLeft > 0 && !stopping()) {
    if (!stream.takeHead()) {
      // The rest, if any, is the beginning of a request still to come; a
      // large head's room is not kept for it.
      if (c.in.capacity() > 4096) c.in.shrink_to_fit();
      return true;
    }
    --c.requestsLeft;
    bool closed = false;
    if (!process_request(stream, c.requestsLeft == 0, closed, nullptr) || closed) return false;
    // The next request waits until the client has taken this answer.
    if (!c.out.empty()) return c.requestsLeft > 0;
  }
  return false;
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
  server_->requestStop();
  if (wait && task_.joinable()) task_.join();
}

std::unique_ptr<HealthServer> launchHealthCheckServer(const std::string& healthPort, bool debug) {
  return std::make_unique<HealthServer>(healthPort, debug);
}

}  // namespace parrystep

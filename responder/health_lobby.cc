#include "health_lobby.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "health_answering.h"
#include "health_connection.h"
#include "health_http.h"

namespace parrystep::health {
namespace {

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

// Every connection that waits for a request (its client has sent nothing
// yet, or part of a head, or it is kept alive between requests) waits in the
// lobby, with all the others, on one thread, which also accepts them: the
// lobby reads what clients send until a head is whole, so a waiting client
// holds a socket and the bytes it sent, never a thread, and a wave of them
// costs the lobby a read each. A connection whose head is whole is answered
// on an answering thread, up to the cap, and comes back to the lobby to
// wait for its next request. The lobby sleeps until a client sends,
// connects or is due, and run() waits for the answering threads before it
// returns, so none outlives the server.
class Lobby {
 public:
  explicit Lobby(HttpServer& http)
      : http_(http),
        room_(8 * static_cast<std::size_t>(http.maxConnections())),
        // Connections taken from the listening socket at a time: those
        // already in are read between batches, so a newcomer has its head
        // read before the batches after it could fill the room.
        acceptBatch_(static_cast<int>(std::clamp<std::size_t>(room_ / 4, 1, 128))),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        answering_(http, handBack_) {}
  ~Lobby() {
    if (epoll_ >= 0) ::close(epoll_);
  }
  Lobby(const Lobby&) = delete;
  Lobby& operator=(const Lobby&) = delete;

  // Accepts and serves until the server's stop is requested (or until the
  // listening socket fails), then closes every connection.
  void run() {
    if (watch(http_.stopEvent(), kStop) && watch(handBack_.event(), kHandedBack) &&
        watch(http_.listeningSocket(), kListen)) {
      serve();
    }
    for (auto& c : byFd_)
      if (c) closeConnection(*c);
    for (auto& c : ready_) closeConnection(*c);
    // Waits for the answering threads, and closes what they hand back.
    answering_.end();
    handBack_.closeAll();
  }

 private:
  static constexpr uint64_t kStop = ~uint64_t{0};
  static constexpr uint64_t kHandedBack = ~uint64_t{0} - 1;
  static constexpr uint64_t kListen = ~uint64_t{0} - 2;
  // What waiting connections may hold in all, in bytes of heads not yet
  // whole; past it, the one holding most gives way.
  static constexpr std::size_t kLobbyBytes = 16 << 20;
  // How long accepting pauses when no descriptor can be had and no waiting
  // connection can give one up (all are being answered), unless one is
  // closed sooner; or when the kernel is short of memory.
  static constexpr auto kAcceptPause = 100ms;

  using Connections = HandBack::Connections;
  struct Due {
    Clock::time_point at;
    int fd;
    uint64_t waitId;
    bool operator>(const Due& o) const { return at > o.at; }
  };

  bool watch(int fd, uint64_t key) {
    epoll_event ev{EPOLLIN, {.u64 = key}};
    return epoll_ >= 0 && fd >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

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
      if (http_.stopRequested()) return;
      const auto now = Clock::now();
      expire(now);
      if (acceptPaused_ && (closedSincePause_ || now >= pauseEnds_)) pauseAccepting(false);
      dispatchReady();
    }
  }

  // Takes in the connections waiting at the listening socket, a batch at a
  // time; false when the socket has failed for good.
  bool acceptSome() {
    for (int i = 0; i < acceptBatch_; ++i) {
      const int fd = ::accept4(http_.listeningSocket(), nullptr, nullptr, SOCK_CLOEXEC);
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
          // gone longest without progress makes room for it, rather than
          // every client waiting behind the one that cannot be taken in.
          if (!standings_.empty()) {
            dropConnection(longestWithoutProgress());
            continue;
          }
          pauseAccepting(true);
          return true;
        case ENOBUFS:
        case ENOMEM:
          pauseAccepting(true);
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

  // Stops watching the listening socket for a while (see kAcceptPause), or
  // (with `on` false) watches it again.
  void pauseAccepting(bool on) {
    acceptPaused_ = on;
    closedSincePause_ = false;
    pauseEnds_ = Clock::now() + kAcceptPause;
    epoll_event ev{on ? 0u : static_cast<uint32_t>(EPOLLIN), {.u64 = kListen}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, http_.listeningSocket(), &ev);
  }

  void admit(int fd) {
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->since = Clock::now();
    c->due = c->since + http_.headTimeout();
    c->begun = true;  // the first head is due a head timeout after the connection
    c->requestsLeft = http_.keepAliveMax();
    enter(std::move(c));
    // A prompt client has sent its request while it waited to be accepted.
    if (static_cast<std::size_t>(fd) < byFd_.size() && byFd_[fd]) readRequest(*byFd_[fd]);
  }

  void takeHandedBack() {
    Connections back = handBack_.take();
    const auto now = Clock::now();
    for (auto& c : back) {
      c->answered = true;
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
    c.due = now + (c.begun ? http_.headTimeout() : http_.keepAliveTimeout());
  }

  static uint32_t events(const Connection& c) {
    // A client that is not taking its answer is not read meanwhile.
    return c.wait == Connection::Wait::Taking ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
  }

  static std::size_t held(const Connection& c) { return c.in.capacity() + c.out.capacity(); }

  void enter(std::unique_ptr<Connection> c) {
    // Past its room the lobby makes room before the newcomer comes in, so a
    // new client (the check that matters, perhaps) is never the one that
    // gives way: the one that has gone longest without progress does.
    while (inLobby_ >= room_ && !standings_.empty()) dropConnection(longestWithoutProgress());
    const int fd = c->fd;
    epoll_event in{events(*c), {.u64 = static_cast<uint64_t>(fd)}};
    if (fd < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &in) != 0) {
      if (fd >= 0) closeConnection(*c);
      closedSincePause_ = true;
      return;
    }
    if (byFd_.size() <= static_cast<std::size_t>(fd)) byFd_.resize(fd + 1);
    c->waitId = ++waits_;
    file(*c);
    due_.push({c->due, fd, c->waitId});
    ++inLobby_;
    byFd_[fd] = std::move(c);
  }

  // Files `c` in the orders in which waiting connections give way: by how
  // long they have gone without progress, and by what they hold.
  void file(Connection& c) {
    c.filedAnswered = c.answered;
    c.filedSince = c.since;
    c.filedHeld = held(c);
    standings_.emplace(c.filedAnswered, c.filedSince, c.fd);
    sizes_.emplace(c.filedHeld, c.fd);
    bytes_ += c.filedHeld;
  }
  void unfile(const Connection& c) {
    standings_.erase({c.filedAnswered, c.filedSince, c.fd});
    sizes_.erase({c.filedHeld, c.fd});
    bytes_ -= c.filedHeld;
  }
  // After what `c` holds or when its last answer was made has changed.
  void refile(Connection& c) {
    unfile(c);
    file(c);
  }

  // Lets `c`, in the lobby, wait for `wait` from now on, until `c.due`.
  void rewait(Connection& c, Connection::Wait wait) {
    c.wait = wait;
    epoll_event ev{events(c), {.u64 = static_cast<uint64_t>(c.fd)}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    c.waitId = ++waits_;
    due_.push({c.due, c.fd, c.waitId});
  }

  // The waiting connection that gives way first: of those never answered
  // (no head of theirs has come whole, however much of one they have sent),
  // the one that came first; only when there is none, of those answered, the
  // one whose last answer is oldest. A checker that keeps its connection
  // between checks thus outlasts any crowd that never finishes a head.
  int longestWithoutProgress() const { return std::get<2>(*standings_.begin()); }

  // Takes `fd` out of the lobby.
  std::unique_ptr<Connection> takeOut(int fd) {
    std::unique_ptr<Connection> c = std::move(byFd_[fd]);
    unfile(*c);
    --inLobby_;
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
    closedSincePause_ = true;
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
      c.due = Clock::now() + http_.headTimeout();
      c.waitId = ++waits_;
      due_.push({c.due, fd, c.waitId});
    }
    while (bytes_ > kLobbyBytes && !sizes_.empty()) dropConnection(sizes_.rbegin()->second);
  }

  // True while `d` is the deadline of its connection's present wait.
  bool stillDue(const Due& d) const {
    return static_cast<std::size_t>(d.fd) < byFd_.size() && byFd_[d.fd] &&
           byFd_[d.fd]->waitId == d.waitId;
  }

  // Closes the connections whose head is overdue.
  void expire(Clock::time_point now) {
    while (!due_.empty() && due_.top().at <= now) {
      const Due d = due_.top();
      due_.pop();
      if (stillDue(d)) dropConnection(d.fd);
    }
  }

  // Until the next deadline, or for ever when none is pending.
  int nextTimeout() {
    while (!due_.empty() && !stillDue(due_.top())) due_.pop();
    std::optional<Clock::time_point> next;
    if (!due_.empty()) next = due_.top().at;
    if (acceptPaused_ && (!next || pauseEnds_ < *next)) next = pauseEnds_;
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
  }

  // Hands connections whose head is whole to answering threads, as long as
  // there is room under the cap.
  void dispatchReady() {
    while (!ready_.empty()) {
      // At the cap, the next answering thread to make room wakes the lobby.
      if (!answering_.handOver(ready_.front())) return;
      ready_.pop_front();
    }
  }

  HttpServer& http_;
  const std::size_t room_;
  const int acceptBatch_;
  const int epoll_;
  HandBack handBack_;
  AnsweringThreads answering_;

  Connections byFd_;  // the waiting connections, by socket
  // The same, in the order they give way in (whether answered, and when
  // they came or were last answered), and by what they hold.
  std::set<std::tuple<bool, Clock::time_point, int>> standings_;
  std::set<std::pair<std::size_t, int>> sizes_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;  // head deadlines
  std::deque<std::unique_ptr<Connection>> ready_;  // heads whole, waiting for room under the cap
  std::size_t inLobby_ = 0;  // the waiting connections
  std::size_t bytes_ = 0;    // what the waiting connections' buffers hold
  uint64_t waits_ = 0;       // waits begun, to name each one
  bool acceptPaused_ = false;      // the listening socket is not watched for now
  bool closedSincePause_ = false;  // a connection was closed since accepting paused
  Clock::time_point pauseEnds_;
};

}  // namespace

void runLobby(HttpServer& http) {
  // A stop requested from here on wakes the lobby as soon as it waits.
  if (http.stopRequested()) return;
  Lobby(http).run();
}

}  // namespace parrystep::health

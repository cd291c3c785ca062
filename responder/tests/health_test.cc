#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "health.h"

namespace parrystep {
namespace {

using namespace std::chrono_literals;

int waitBound(const HealthServer& s) {
  for (int i = 0; i < 500 && s.boundPort() < 0; ++i) std::this_thread::sleep_for(10ms);
  return s.boundPort();
}

// A connected loopback socket, -1 when the connection failed. With
// `smallWindow`, its receive buffer is the smallest the kernel allows, so
// that little of what the server sends fits before the client reads.
int connectTo(int port, bool smallWindow = false) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (smallWindow) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &one, sizeof one);
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `req` and returns everything the server sends until it closes.
std::string rawExchange(int port, const std::string& req) {
  const int fd = connectTo(port);
  std::string got;
  if (fd < 0) return got;
  (void)!write(fd, req.data(), req.size());
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return got;
}

// Sends one raw request and returns the status line.
std::string rawRequest(int port, const std::string& req) {
  const std::string got = rawExchange(port, req);
  return got.substr(0, got.find("\r\n"));
}

// The status curl reports for a GET of "/" ("000" when it got no answer
// within its bound).
std::string curlStatus(int port) {
  const std::string cmd = "timeout 30 curl -s -o /dev/null -w '%{http_code}' --max-time 10 "
                          "http://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[64];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// True once the server has closed `fd` (end of stream or reset), false when
// it is still open after `bound`.
bool closedByServer(int fd, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char c;
      const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
      if (n <= 0) return true;
    }
  }
}

// True while the server has not closed `fd`, looking only at what has
// arrived by now.
bool stillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return true;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
}

// Clients that never finish a request head: `half` that sent half of one,
// and `trickling` that add one byte every half second until the server
// closes them.
class StalledClients {
 public:
  StalledClients(int port, int half, int trickling) {
    // The trickling ones first: a server that serves connections in order
    // of arrival then has them in hand.
    const std::string part = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (int i = 0; i < trickling + half; ++i) {
      const int fd = connectTo(port);
      if (fd < 0) continue;
      (void)!write(fd, part.data(), part.size());
      (i < trickling ? trickling_ : half_).push_back(fd);
    }
    for (const int fd : trickling_) {
      closed_.emplace_back(std::async(std::launch::async, [this, fd] {
        while (!stop_.load()) {
          if (closedByServer(fd, std::chrono::milliseconds(500))) return true;
          if (send(fd, "a", 1, MSG_NOSIGNAL) != 1) return true;
        }
        return false;
      }));
    }
  }
  ~StalledClients() {
    stop_.store(true);
    for (auto& c : closed_) {
      if (c.valid()) c.wait();
    }
    for (const int fd : half_) close(fd);
    for (const int fd : trickling_) close(fd);
  }
  std::size_t count() const { return half_.size() + trickling_.size(); }

  // How many the server has closed, waiting up to `bound` for all of them.
  std::size_t closedWithin(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::size_t n = 0;
    for (const int fd : half_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (closedByServer(fd, std::max(left, std::chrono::milliseconds(1)))) ++n;
    }
    for (auto& c : closed_) {
      if (c.wait_until(until) == std::future_status::ready && c.get()) ++n;
    }
    return n;
  }
  // Stops trickling, so that a server that waits for these clients can end.
  void stop() { stop_.store(true); }

 private:
  std::vector<int> half_, trickling_;
  std::atomic<bool> stop_{false};
  std::vector<std::future<bool>> closed_;
};

TEST(HealthCheck, AnswersNoContentOnEveryPathAndMethod) {
  HealthServer s("0", false);
  const int port = waitBound(s);
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  struct Req {
    const char* method;
    const char* path;
  };
  for (const Req r : {Req{"GET", "/"}, Req{"GET", "/healthz"}, Req{"POST", "/a/b?c=d"},
                      Req{"PUT", "/x"}, Req{"DELETE", "/"}, Req{"PATCH", "/p"},
                      Req{"OPTIONS", "/o"}, Req{"HEAD", "/h"}}) {
    httplib::Request req;
    req.method = r.method;
    req.path = r.path;
    auto res = c.send(req);
    ASSERT_TRUE(res) << r.method << " " << r.path;
    EXPECT_EQ(res->status, 204) << r.method << " " << r.path;
    EXPECT_TRUE(res->body.empty()) << r.method << " " << r.path;
    EXPECT_FALSE(res->has_header("Accept-Ranges")) << r.method << " " << r.path;
  }
  // Whatever a Range header asks (the library alone answers one it cannot
  // parse with 416), even folded over two lines.
  for (const char* range : {"Range: bytes=abc\r\n", "Range: bytes=0-0,2-3\r\n",
                            "range : bytes=5-\r\n", "Range:\r\n bytes=x\r\n"}) {
    EXPECT_EQ(rawRequest(port, std::string("GET / HTTP/1.1\r\nHost: x\r\n") + range +
                                   "Connection: close\r\n\r\n"),
              "HTTP/1.1 204 No Content")
        << range;
  }
  EXPECT_EQ(rawRequest(port, "TRACE /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 204 No Content");
  // Pipelined requests on one connection, sent in one piece, are each answered.
  const std::string both = rawExchange(
      port, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(both.find("HTTP/1.1 204"), 0u) << both;
  EXPECT_NE(both.find("HTTP/1.1 204", 1), std::string::npos) << both;
  s.shutdown();
}

// Clients that hold a connection without finishing a request head hold only
// that connection: a health check next to them is answered at once, and the
// server drops them when the head is overdue.
TEST(HealthCheck, StalledClientsHoldOnlyThemselves) {
  HealthServer s("0", false, std::chrono::seconds(3));
  const int port = waitBound(s);
  ASSERT_GT(port, 0);
  StalledClients stalled(port, 50, 4);
  ASSERT_EQ(stalled.count(), 54u);
  // And some that send nothing at all.
  std::vector<int> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(connectTo(port));
  EXPECT_EQ(curlStatus(port), "204");
  EXPECT_EQ(curlStatus(port), "204");
  EXPECT_EQ(stalled.closedWithin(std::chrono::seconds(30)), 54u);
  for (const int fd : silent) {
    EXPECT_TRUE(closedByServer(fd, std::chrono::seconds(30)));
    close(fd);
  }
}

// A shutdown ends stalled connections at once instead of waiting for their
// (here long) head deadline.
TEST(HealthCheck, ShutdownDoesNotWaitForStalledClients) {
  HealthServer s("0", false, std::chrono::seconds(600));
  const int port = waitBound(s);
  ASSERT_GT(port, 0);
  StalledClients stalled(port, 20, 3);
  ASSERT_EQ(stalled.count(), 23u);
  EXPECT_EQ(curlStatus(port), "204");
  auto done = std::async(std::launch::async, [&] { s.shutdown(); });
  const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "shutdown still waiting for stalled clients";
  if (ended) {
    EXPECT_EQ(stalled.closedWithin(std::chrono::seconds(20)), 23u);
  }
  // Lets a server that waits for the clients end, so the test does.
  stalled.stop();
}

// Connections that send nothing do not hold the slots of those that do:
// beside far more of them than the server has slots (and than its lobby has
// room for), a health check is answered at once, and the lobby lets its
// longest waiting guests go first.
TEST(HealthCheck, SilentConnectionsPastTheCapDoNotDelayACheck) {
  constexpr int kSlots = 4;
  HealthServer s("0", false, std::chrono::seconds(600), kSlots);
  const int port = waitBound(s);
  ASSERT_GT(port, 0);
  std::vector<int> silent;
  for (int i = 0; i < 10 * kSlots; ++i) {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  EXPECT_EQ(curlStatus(port), "204");
  // The lobby holds 8 guests per slot: the first 8 gave way, in order, and
  // one more for the check itself.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(closedByServer(silent[i], 10s)) << "connection " << i;
  for (std::size_t i = 9; i < silent.size(); ++i)
    EXPECT_TRUE(stillOpen(silent[i])) << "connection " << i;
  for (const int fd : silent) close(fd);
}

// When the lobby is full, the connection that has waited longest of those
// never answered gives way to the new client, however much of its head it
// has sent; a client that has just come is never the one closed, nor one
// kept alive after its answer while those never answered wait.
TEST(HealthCheck, AtTheCapTheLongestWaitingGivesWay) {
  // One answering slot, so the lobby has room for 8 waiting connections.
  HealthServer s("0", false, std::chrono::seconds(600), 1);
  const int port = waitBound(s);
  ASSERT_GT(port, 0);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: 0123456789abcdef0123456789\r\n";
  auto partial = [&](std::size_t bytes) {
    const int fd = connectTo(port);
    (void)!write(fd, head.data(), bytes);
    return fd;
  };
  // The two that came first have sent the most of their heads.
  const int first = partial(60), second = partial(60);
  // Answered, then kept alive: it waits for its next request, having sent
  // nothing of it.
  const int idle = connectTo(port);
  const std::string req = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!write(idle, req.data(), req.size());
  char buf[512];
  ASSERT_GT(read(idle, buf, sizeof buf), 0);
  std::vector<int> later;
  for (int i = 0; i < 5; ++i) later.push_back(partial(5));
  // The lobby is full: a ninth that sends nothing takes the first one's place.
  const int silent = connectTo(port);
  EXPECT_TRUE(closedByServer(first, 10s));
  EXPECT_TRUE(stillOpen(second));
  // And a check the second one's.
  EXPECT_EQ(rawRequest(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 204 No Content");
  EXPECT_TRUE(closedByServer(second, 10s));
  for (const int fd : later) EXPECT_TRUE(stillOpen(fd));
  EXPECT_TRUE(stillOpen(idle));
  EXPECT_TRUE(stillOpen(silent));
  for (const int fd : {first, second, idle, silent}) close(fd);
  for (const int fd : later) close(fd);
}

// Clients that each send part of a request head and connect again as soon
// as the server closes them. They are driven by step() on the caller's
// thread, so none comes in while that thread connects a check and sends
// its request, as a prompt client does: a check loses no race against a
// flood it could never win.
class ReconnectingClients {
 public:
  ReconnectingClients(int port, int count) : port_(port), fds_(static_cast<std::size_t>(count), -1) {
    for (auto& fd : fds_) fd = open();
  }
  ~ReconnectingClients() {
    for (const int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int closes() const { return closes_; }

  // Takes the server's closes, waiting up to `ms` for one, and connects the
  // closed clients again.
  void step(int ms) {
    std::vector<pollfd> p(fds_.size());
    for (std::size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
    if (poll(p.data(), p.size(), ms) <= 0) return;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char c;
      if (p[i].revents == 0 || recv(fds_[i], &c, 1, MSG_DONTWAIT) > 0) continue;
      close(fds_[i]);
      fds_[i] = open();
      ++closes_;
    }
  }

 private:
  int open() const {
    const int fd = connectTo(port_);
    const std::string part = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    if (fd >= 0) (void)!send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    return fd;
  }

  const int port_;
  std::vector<int> fds_;
  int closes_ = 0;
};

// Reads an answer's head from `fd`, taking the crowd's closes meanwhile so
// that the crowd goes on coming back while the check waits: the status
// line, or "" when the server closed the connection unanswered (or nothing
// came in 10 s).
std::string answerBeside(int fd, ReconnectingClients& crowd) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    } else {
      crowd.step(1);
    }
  }
  return got.substr(0, got.find("\r\n"));
}

// More such clients than the lobby has room for: for every one that comes
// back, the server closes another that has waited longer, over and over, and
// a check that comes among them is answered every time, never closed in
// their place.
TEST(HealthCheck, AReconnectingCrowdPastTheRoomDoesNotLockChecksOut) {
  // Four answering slots: room for 32 waiting connections.
  HealthServer s("0", false, std::chrono::seconds(600), 4);
  const int port = waitBound(s);
  ASSERT_GT(port, 0);
  ReconnectingClients crowd(port, 40);
  for (int i = 0; i < 3000 && crowd.closes() < 40; ++i) crowd.step(10);
  const int before = crowd.closes();
  ASSERT_GE(before, 40) << "the server did not close the crowd's connections";
  const std::string req = "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 30; ++i) {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(answerBeside(fd, crowd), "HTTP/1.1 204 No Content") << "check " << i;
    close(fd);
  }
  EXPECT_GT(crowd.closes(), before);
}

// A checker that keeps its connection alive between checks has made
// progress each time it is answered: beside a crowd that never finishes a
// head and comes back as soon as it is closed, the lobby's room given over
// to it twice between one check and the next, the checker's connection is
// not the one that gives way, and each of its checks is answered on it.
TEST(HealthCheck, AKeptAliveCheckerOutlastsAReconnectingCrowd) {
  // Four answering slots: room for 32 waiting connections.
  constexpr int kRoom = 32;
  HealthServer s("0", false, std::chrono::seconds(600), 4);
  const int port = waitBound(s);
  ASSERT_GT(port, 0);
  ReconnectingClients crowd(port, kRoom + 8);
  for (int i = 0; i < 3000 && crowd.closes() < kRoom; ++i) crowd.step(10);
  ASSERT_GE(crowd.closes(), kRoom) << "the server did not close the crowd's connections";
  const int checker = connectTo(port);
  ASSERT_GE(checker, 0);
  // The server ends a connection after its fifth request.
  const std::string req = "GET /kept HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(send(checker, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()))
        << "check " << i;
    ASSERT_EQ(answerBeside(checker, crowd), "HTTP/1.1 204 No Content") << "check " << i;
    const int before = crowd.closes();
    for (int j = 0; j < 3000 && crowd.closes() < before + 2 * kRoom; ++j) crowd.step(10);
    ASSERT_GE(crowd.closes(), before + 2 * kRoom) << "the crowd stopped coming back";
  }
  EXPECT_TRUE(stillOpen(checker));
  close(checker);
}

// The server's threads, counted in this process.
std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// A wave of clients that each send half a request head at once is taken in
// without a thread for any of them, so nothing stands between the wave and
// a check that comes right after it; the clients' connections stay open
// until their head is due.
TEST(HealthCheck, AWaveOfHalfHeadsTakesNoThreads) {
  HealthServer s("0", false, std::chrono::seconds(600));
  const int port = waitBound(s);
  ASSERT_GT(port, 0);
  EXPECT_EQ(curlStatus(port), "204");
  const std::size_t before = threadCount();
  constexpr int kClients = 300, kSenders = 6;
  std::vector<std::vector<int>> fds(kSenders);
  {
    const std::string half = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    std::vector<std::jthread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        for (int i = t; i < kClients; i += kSenders) {
          const int fd = connectTo(port);
          if (fd >= 0 && write(fd, half.data(), half.size()) > 0) fds[t].push_back(fd);
        }
      });
    }
  }
  std::size_t sent = 0;
  for (const auto& v : fds) sent += v.size();
  ASSERT_EQ(sent, static_cast<std::size_t>(kClients));
  EXPECT_EQ(curlStatus(port), "204");
  // One thread answers the checks; a thread per waiting client would be
  // hundreds more.
  EXPECT_LE(threadCount(), before + 4) << "threads before the wave: " << before;
  for (const auto& v : fds) {
    for (const int fd : v) {
      EXPECT_TRUE(stillOpen(fd));
      close(fd);
    }
  }
}

// The server's own socket (in this process) for the connection whose client
// end is `client`, once the server has accepted it; -1 if it never does.
int serverSideOf(int client, int port) {
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&me), &len) != 0) return -1;
  auto portOf = [](const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  };
  for (int round = 0; round < 1000; ++round) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(e.path().filename().c_str());
      sockaddr_storage local{}, peer{};
      socklen_t l1 = sizeof local, l2 = sizeof peer;
      if (fd == client || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0 ||
          getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0) {
        continue;
      }
      if (portOf(local) == port && portOf(peer) == ntohs(me.sin_port)) return fd;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// A client with the smallest receive buffer there is, and the server's socket
// for it (-1 when either failed).
std::pair<int, int> connectWithSmallWindow(int port) {
  const int client = connectTo(port, true);
  return {client, client < 0 ? -1 : serverSideOf(client, port)};
}

// Sends `n` bytes the client has not asked for on the server's socket `fd`
// (or, when `n` is 0, until its send buffer, made as small as the kernel
// allows, stays full), as a client that stops reading leaves them unread:
// its window closes, and the rest waits in the server's send buffer.
// Returns how many it took.
std::size_t leaveUnread(int fd, std::size_t n) {
  if (n == 0) {
    const int least = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
  }
  const std::string junk(4096, 'j');
  std::size_t sent = 0;
  for (int still = 0; still < 5;) {
    std::size_t round = 0;
    // In pieces of 4 KiB, and to the last byte the buffer takes.
    for (std::size_t piece = junk.size(); piece > 0 && (n == 0 || sent < n);) {
      const ssize_t k = send(fd, junk.data(), n == 0 ? piece : std::min(piece, n - sent),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k <= 0) {
        piece = n == 0 && piece > 1 ? 1 : 0;
        continue;
      }
      sent += static_cast<std::size_t>(k);
      round += static_cast<std::size_t>(k);
    }
    if (n != 0) break;
    // What the client acknowledges, or packs closer in its buffer, leaves
    // room again until its window stays closed.
    still = round == 0 ? still + 1 : 0;
    std::this_thread::sleep_for(20ms);
  }
  return sent;
}

// Reads `fd` until its stream ends or fails, and returns what came; `ended`
// tells whether it ended (rather than failed, or was reset).
std::string readToEnd(int fd, bool& ended) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ended = n == 0;
  return got;
}

// A client that takes no answer holds no thread: with one answering thread
// allowed, a check beside it is answered while the server still keeps its
// answer for it, which it gets once it reads.
TEST(HealthCheck, AClientTakingNoAnswerHoldsNoThread) {
  HealthServer s("0", false, std::chrono::seconds(600), 1);
  const int port = waitBound(s);
  ASSERT_GT(port, 0);
  const auto [stuck, server] = connectWithSmallWindow(port);
  ASSERT_GE(server, 0);
  // Its send buffer full, the server cannot send an answer at once.
  const std::size_t junk = leaveUnread(server, 0);
  ASSERT_GT(junk, 0u);
  const std::string req = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(stuck, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Read by the server, so that the check comes after it.
  int queued = 1;
  for (int i = 0; i < 1000 && ioctl(server, SIOCINQ, &queued) == 0 && queued > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(queued, 0);
  EXPECT_EQ(rawRequest(port, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 204 No Content");
  // An answering thread that had waited for the stuck client would have let
  // the check wait until it gave up on that client and closed it.
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n", junk) == std::string::npos) {
    const ssize_t n = read(stuck, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.find("HTTP/1.1 204 No Content\r\n", junk), junk) << "no answer behind " << junk
                                                                 << " bytes, " << got.size() << " came";
  close(stuck);
}

// A connection closed after its answer, with bytes from its client still
// unread, is not reset under the answer: a client that has not received the
// answer yet when the server closes still gets it, and then the end of the
// stream.
TEST(HealthCheck, ClosingAfterAnAnswerDoesNotResetIt) {
  HealthServer s("0", false);
  const int port = waitBound(s);
  ASSERT_GT(port, 0);
  const auto [client, server] = connectWithSmallWindow(port);
  ASSERT_GE(server, 0);
  // The client's window is closed and the server's send buffer has room:
  // the answer will wait there, behind these bytes.
  constexpr std::size_t kJunk = 8192;
  ASSERT_EQ(leaveUnread(server, kJunk), kJunk);
  // A request that ends the connection, and more behind it than the server
  // reads of a request.
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" +
                          std::string(100 << 10, 'x');
  ASSERT_EQ(write(client, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Until the server has answered and shut its side for writing, or closed.
  for (int i = 0; i < 1000 && fcntl(server, F_GETFD) != -1; ++i) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(server, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        info.tcpi_state != TCP_ESTABLISHED) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  bool ended = false;
  const std::string got = readToEnd(client, ended);
  EXPECT_TRUE(ended) << std::strerror(errno) << " after " << got.size() << " bytes";
  EXPECT_EQ(got.find("HTTP/1.1 204 No Content\r\n", kJunk), kJunk) << got.size() << " bytes came";
  EXPECT_TRUE(got.ends_with("\r\n\r\n"));
  close(client);
}

// Holds a port the way another program would: listening, without sharing.
struct TakenPort {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  TakenPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~TakenPort() { close(fd); }
};

TEST(HealthCheck, PortThatCannotBeListenedOnLeavesItOff) {
  TakenPort held;
  const int taken = held.port;
  ASSERT_GT(taken, 0);
  for (const std::string& port : {std::to_string(taken), std::string("no-such-service"),
                                 std::string("70000"), std::string("-1")}) {
    HealthServer s(port, false);
    EXPECT_EQ(waitBound(s), 0) << port;
    s.shutdown();
  }
}

TEST(HealthCheck, ShutdownBeforeListeningDoesNotHang) {
  for (int i = 0; i < 20; ++i) {
    HealthServer s("0", false);
    s.shutdown();
  }
}

TEST(ParsePort, NumbersAndServiceNames) {
  EXPECT_EQ(parsePort("80"), 80);
  EXPECT_EQ(parsePort(""), 0);
  EXPECT_EQ(parsePort("65535"), 65535);
  EXPECT_EQ(parsePort("65536"), std::nullopt);
  EXPECT_EQ(parsePort("000000080"), std::nullopt);
  EXPECT_EQ(parsePort("8o"), std::nullopt);
}

}  // namespace
}  // namespace parrystep

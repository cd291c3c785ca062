// How long a health check waits for its answer while other clients hold the
// health check server's connections: none (the baseline), thousands that
// connect and send nothing, some that sent half a request head and stopped,
// and keep-alive clients that send a request every 4.5 s and otherwise
// wait. The server is parrystep's own, on loopback, with its defaults (5 s
// for a request head, 1024 connections answered at once); with PORT, the
// health check already listening on that loopback port, such as that of a
// parrystep (before and after a change) started with -health -healthPort
// PORT.
//
//   responder_health_bench [SILENT [OTHERS [PORT]]]   (default: 4000 1100)
//
// With "crowd", checks as a load balancer makes them (a whole GET every
// 0.2 s, each given 1 s) against the health check on loopback port PORT,
// beside RECONNECTING clients that each send part of a request head and
// connect again as soon as the server closes them, and SILENT connections
// that send nothing and stay; it reports how many checks were answered and
// how soon, and how often the server closed a crowd's connection.
// health_netns_bench.sh runs it against each parrystep given.
//
//   responder_health_bench crowd PORT RECONNECTING SILENT [CHECKS]   (CHECKS: 100)
//
// With "kept", a checker that keeps its connection alive between checks,
// as load balancers do (a GET every EVERY_MS on the connection the last
// check used, each given 1 s), beside RECONNECTING clients that send part
// of a head and SILENT ones that send nothing, all of which connect again
// as soon as the server closes them; it reports how many checks were
// answered, how often the checker had to connect, and how often the server
// closed a crowd's connection.
//
//   responder_health_bench kept PORT RECONNECTING SILENT CHECKS EVERY_MS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "health.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a keep-alive client asks; what a check asks, on a connection of its
// own; and the part of a head that clients which stall send.
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
constexpr std::string_view kCheck =
    "GET /healthz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
constexpr std::string_view kPartOfHead = "GET / HTTP/1.1\r\nHost: bench\r\nX-Slow: ";

// Keep-alive clients: each sends a request every `every` and reads its
// answer, on one connection, until stopped. Counts the connections the
// server has closed.
class KeepAlive {
 public:
  KeepAlive(int port, int count, std::chrono::milliseconds every) {
    for (int i = 0; i < count; ++i)
      if (int fd = connectTo(port); fd >= 0) fds_.push_back(fd);
    thread_ = std::thread([this, every] { run(every); });
  }
  ~KeepAlive() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int closedByServer() const { return closed_.load(); }
  std::size_t size() const { return fds_.size(); }

 private:
  void run(std::chrono::milliseconds every) {
    // Spread over the interval, as independent clients would be.
    std::vector<Clock::time_point> next(fds_.size());
    const auto start = Clock::now();
    for (std::size_t i = 0; i < next.size(); ++i) next[i] = start + every * i / next.size();
    std::vector<pollfd> p(fds_.size());
    while (!stop_) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] >= 0 && now >= next[i]) {
          if (::send(fds_[i], kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) drop(i);
          next[i] = now + every;
        }
        p[i] = {fds_[i], POLLIN, 0};
      }
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (fds_[i] < 0 || p[i].revents == 0) continue;
        char buf[4096];
        if (::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT) <= 0) drop(i);
      }
    }
  }
  void drop(std::size_t i) {
    ::close(fds_[i]);
    fds_[i] = -1;
    ++closed_;
  }

  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
};

// A check as a load balancer makes it: a whole GET, answered within
// `limit` of the connect or counted as failed.
struct Checked {
  bool answered = false;
  double took = 0;   // seconds until the status line, or until it failed
  std::string what;  // the status line, or why there was none
};

// Milliseconds left until `until`, for poll.
int msLeft(Clock::time_point until) {
  return static_cast<int>(std::max<int64_t>(
      0, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count()));
}

// A non-blocking socket connected to the loopback `port` by `until`, or -1.
int connectBy(int port, Clock::time_point until) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    connected = ::poll(&p, 1, msLeft(until)) > 0 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (connected) return fd;
  ::close(fd);
  return -1;
}

// Sends `request` on `fd` and reads until what came holds `end` or `until`
// passes; `closed` tells whether the server closed the connection first.
std::string exchange(int fd, std::string_view request, std::string_view end,
                     Clock::time_point until, bool& closed) {
  closed = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0;
  std::string got;
  while (got.find(end) == std::string::npos && !closed) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(until)) <= 0) break;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      closed = true;
    }
  }
  return got;
}

// What became of a check whose exchange brought `got`.
void judge(Checked& r, const std::string& got, bool closed) {
  r.answered = got.find("\r\n") != std::string::npos;
  r.what = r.answered ? got.substr(0, got.find("\r\n"))
                      : closed ? "closed by the server unanswered"
                               : "no answer in time";
}

Checked timedCheck(int port, std::chrono::milliseconds limit) {
  const auto t0 = Clock::now(), until = t0 + limit;
  Checked r;
  if (const int fd = connectBy(port, until); fd >= 0) {
    bool closed = false;
    judge(r, exchange(fd, kCheck, "\r\n", until, closed), closed);
    ::close(fd);
  } else {
    r.what = "not connected in time";
  }
  r.took = seconds(Clock::now() - t0);
  return r;
}

// A checker that keeps its connection alive between checks, as load
// balancers do: each check a GET on the connection the last one used, given
// `limit` for its answer. A check that finds its connection closed, or gets
// no answer, fails, and the next one connects afresh; so does the check
// after an answer that ends the connection (the server ends one after a
// few requests).
class KeptChecker {
 public:
  explicit KeptChecker(int port) : port_(port) {}
  ~KeptChecker() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeptChecker(const KeptChecker&) = delete;
  KeptChecker& operator=(const KeptChecker&) = delete;

  Checked check(std::chrono::milliseconds limit) {
    const auto t0 = Clock::now(), until = t0 + limit;
    Checked r;
    if (fd_ < 0 && (fd_ = connectBy(port_, until)) >= 0) ++connects_;
    if (fd_ >= 0) {
      bool closed = false;
      const std::string got = exchange(fd_, kRequest, "\r\n\r\n", until, closed);
      judge(r, got, closed);
      if (got.find("\r\n\r\n") == std::string::npos || endsConnection(got)) {
        ::close(fd_);
        fd_ = -1;
      }
    } else {
      r.what = "not connected in time";
    }
    r.took = seconds(Clock::now() - t0);
    return r;
  }
  int connects() const { return connects_; }

 private:
  static bool endsConnection(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("\r\nconnection: close\r\n") != std::string::npos;
  }

  const int port_;
  int fd_ = -1;
  int connects_ = 0;
};

// One check as a monitor makes it, given up to 60 s.
void report(const char* beside, int port) {
  const Checked r = timedCheck(port, 60s);
  std::printf("  beside %-44s answered %-24s in %6.3f s\n", beside,
              (r.answered ? "\"" + r.what + "\"" : "(" + r.what + ")").c_str(), r.took);
  std::fflush(stdout);
}

// Clients that each connect, send part of a request head (or, with
// `silent`, nothing) and wait; when the server closes one, it connects again
// at once. Runs on a few threads of its own until destroyed; counts the
// server's closes.
class Reconnecting {
 public:
  Reconnecting(int port, int count, bool silent = false, int threads = 2)
      : port_(port), part_(silent ? std::string_view() : kPartOfHead) {
    for (int t = 0; t < threads; ++t) {
      const int mine = count / threads + (t < count % threads ? 1 : 0);
      threads_.emplace_back([this, mine] { run(mine); });
    }
  }
  ~Reconnecting() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  uint64_t closes() const { return closes_.load(); }
  uint64_t connected() const { return connected_.load(); }

 private:
  void run(int count) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds(static_cast<std::size_t>(count), -1);
    std::vector<std::size_t> retry;
    const sockaddr_in a = loopback(port_);
    auto sendPart = [&](std::size_t i) {
      if (!part_.empty() && ::send(fds[i], part_.data(), part_.size(), MSG_NOSIGNAL) < 0)
        return false;
      epoll_event ev{EPOLLIN | EPOLLRDHUP, {.u64 = i}};
      ::epoll_ctl(ep, EPOLL_CTL_MOD, fds[i], &ev);
      ++connected_;
      return true;
    };
    auto open = [&](std::size_t i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fds[i] < 0) {
        retry.push_back(i);
        return;
      }
      const int rc = ::connect(fds[i], reinterpret_cast<const sockaddr*>(&a), sizeof a);
      epoll_event ev{EPOLLOUT, {.u64 = i}};
      if ((rc == 0 || errno == EINPROGRESS) && ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev) == 0) {
        if (rc == 0 && !sendPart(i)) ::shutdown(fds[i], SHUT_RDWR);
        return;
      }
      ::close(fds[i]);
      fds[i] = -1;
      retry.push_back(i);
    };
    for (std::size_t i = 0; i < fds.size(); ++i) open(i);
    epoll_event events[256];
    while (!stop_) {
      const int n = ::epoll_wait(ep, events, 256, retry.empty() ? 50 : 1);
      for (int k = 0; k < n; ++k) {
        const std::size_t i = events[k].data.u64;
        if (events[k].events & EPOLLOUT) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len);
          if (err == 0 && sendPart(i)) continue;
        } else {
          char buf[256];
          const ssize_t got = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
          ++closes_;
        }
        ::close(fds[i]);
        open(i);
      }
      std::vector<std::size_t> again;
      again.swap(retry);
      for (const std::size_t i : again) open(i);
    }
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
    ::close(ep);
  }

  const int port_;
  const std::string_view part_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> closes_{0}, connected_{0};
};

// How many of `results` were answered 204 within their time, how soon, and
// what became of the others.
void summarize(const std::vector<Checked>& results) {
  std::vector<double> took;
  std::map<std::string, int> failed;
  for (const auto& r : results) {
    if (r.answered && r.what.find(" 204") != std::string::npos) {
      took.push_back(r.took * 1e3);
    } else {
      ++failed[r.what];
    }
  }
  std::sort(took.begin(), took.end());
  auto at = [&](double q) {
    return took.empty() ? 0.0 : took[std::min(took.size() - 1, static_cast<std::size_t>(q * took.size()))];
  };
  std::printf("    %zu of %zu checks answered 204 within 1 s", took.size(), results.size());
  if (!took.empty())
    std::printf(": median %.1f ms, 90th %.1f ms, slowest %.1f ms", at(0.5), at(0.9), took.back());
  std::printf("\n");
  for (const auto& [what, n] : failed) std::printf("    %d: %s\n", n, what.c_str());
}

// Checks every 0.2 s, each given 1 s, and what became of them.
void checkSeries(int port, int checks, const std::function<std::string()>& during) {
  std::vector<Checked> results(static_cast<std::size_t>(checks));
  {
    std::vector<std::thread> running;
    const auto start = Clock::now();
    for (int i = 0; i < checks; ++i) {
      std::this_thread::sleep_until(start + 200ms * i);
      running.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = timedCheck(port, 1s); });
    }
    for (auto& t : running) t.join();
  }
  summarize(results);
  std::printf("    %s\n", during().c_str());
  std::fflush(stdout);
}

int crowd(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s crowd PORT RECONNECTING SILENT [CHECKS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]), reconnecting = std::atoi(argv[3]),
            silentCount = std::atoi(argv[4]), checks = argc > 5 ? std::atoi(argv[5]) : 100;
  std::vector<int> silent;
  for (int i = 0; i < silentCount; ++i)
    if (int fd = connectTo(port); fd >= 0) silent.push_back(fd);
  std::unique_ptr<Reconnecting> crowd;
  if (reconnecting > 0) crowd = std::make_unique<Reconnecting>(port, reconnecting);
  // The crowd settles in: the server's room fills and it starts closing.
  std::this_thread::sleep_for(crowd ? 2s : 1s);
  const uint64_t closes0 = crowd ? crowd->closes() : 0;
  const auto t0 = Clock::now();
  std::printf("  %d checks, one every 0.2 s, beside %zu silent connections and %d reconnecting "
              "clients that send part of a head:\n",
              checks, silent.size(), reconnecting);
  checkSeries(port, checks, [&] {
    if (crowd) {
      const double rate = static_cast<double>(crowd->closes() - closes0) / seconds(Clock::now() - t0);
      return "the server closed " + std::to_string(static_cast<int64_t>(rate)) +
             " of the reconnecting clients' connections a second";
    }
    int closed = 0;
    for (const int fd : silent) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    return "the server closed " + std::to_string(closed) + " of the silent connections";
  });
  crowd.reset();
  for (const int fd : silent) ::close(fd);
  return 0;
}

// CHECKS checks on one kept connection, one every EVERY_MS, each given 1 s,
// beside RECONNECTING clients that each send part of a request head and
// SILENT ones that send nothing, all of which connect again as soon as the
// server closes them.
int kept(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s kept PORT RECONNECTING SILENT CHECKS EVERY_MS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]), reconnecting = std::atoi(argv[3]),
            silentCount = std::atoi(argv[4]), checks = std::atoi(argv[5]);
  const std::chrono::milliseconds every(std::atoi(argv[6]));
  std::vector<std::unique_ptr<Reconnecting>> crowds;
  if (reconnecting > 0) crowds.push_back(std::make_unique<Reconnecting>(port, reconnecting));
  if (silentCount > 0) crowds.push_back(std::make_unique<Reconnecting>(port, silentCount, true));
  auto closes = [&] {
    uint64_t n = 0;
    for (const auto& c : crowds) n += c->closes();
    return n;
  };
  // The crowd settles in: the server's room fills and it starts closing.
  std::this_thread::sleep_for(2s);
  const uint64_t closes0 = closes();
  const auto t0 = Clock::now();
  std::printf("  %d checks on one kept connection, one every %.2f s, beside %d reconnecting "
              "clients that send part of a head and %d that send nothing:\n",
              checks, seconds(every), reconnecting, silentCount);
  KeptChecker checker(port);
  std::vector<Checked> results;
  for (int i = 0; i < checks; ++i) {
    std::this_thread::sleep_until(t0 + every * i);
    results.push_back(checker.check(1s));
  }
  summarize(results);
  const double rate = static_cast<double>(closes() - closes0) / seconds(Clock::now() - t0);
  std::printf("    the checker connected %d times; the server closed %lld of the crowd's "
              "connections a second\n",
              checker.connects(), static_cast<long long>(rate));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Both ends of every connection live in this process.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  if (argc > 1 && std::string_view(argv[1]) == "crowd") return crowd(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "kept") return kept(argc, argv);
  const int silent = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int keepAlive = argc > 2 ? std::atoi(argv[2]) : 1100;
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load average: %.2f %.2f %.2f on %u processors\n", load[0], load[1], load[2],
              std::thread::hardware_concurrency());
  std::unique_ptr<parrystep::HealthServer> server;
  int port = argc > 3 ? std::atoi(argv[3]) : -1;
  if (port < 0) {
    server = std::make_unique<parrystep::HealthServer>("0", false);
    for (int i = 0; i < 500 && (port = server->boundPort()) < 0; ++i)
      std::this_thread::sleep_for(10ms);
  }
  if (port <= 0) {
    std::fprintf(stderr, "the health check did not listen\n");
    return 1;
  }
  std::printf("a health check (GET, connection close) on loopback:\n");
  report("no other client", port);
  {
    std::vector<int> fds;
    for (int i = 0; i < silent; ++i)
      if (int fd = connectTo(port); fd >= 0) fds.push_back(fd);
    report((std::to_string(fds.size()) + " connections that send nothing").c_str(), port);
    for (int fd : fds) ::close(fd);
  }
  std::this_thread::sleep_for(1s);
  {
    // A wave: many clients at once, each sending half a head, and the check
    // right behind them.
    constexpr int kSenders = 8;
    std::vector<std::vector<int>> fds(kSenders);
    {
      std::vector<std::thread> senders;
      for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
          for (int i = t; i < keepAlive; i += kSenders) {
            if (int fd = connectTo(port); fd >= 0) {
              (void)!::write(fd, kPartOfHead.data(), kPartOfHead.size());
              fds[t].push_back(fd);
            }
          }
        });
      }
      for (auto& t : senders) t.join();
    }
    std::size_t n = 0;
    for (const auto& v : fds) n += v.size();
    report((std::to_string(n) + " that sent half a head at once").c_str(), port);
    report("the same, a moment later", port);
    for (const auto& v : fds)
      for (int fd : v) ::close(fd);
  }
  std::this_thread::sleep_for(1s);
  {
    KeepAlive clients(port, keepAlive, 4500ms);
    std::this_thread::sleep_for(5s);  // every one has asked once
    report((std::to_string(clients.size()) + " keep-alive clients asking every 4.5 s").c_str(),
           port);
    std::printf("  (%d of the keep-alive connections closed by the server)\n",
                clients.closedByServer());
  }
  std::this_thread::sleep_for(1s);
  report("no other client, again", port);
  if (server) server->shutdown();
  return 0;
}

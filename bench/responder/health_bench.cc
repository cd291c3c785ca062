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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "health.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const std::string kRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";

// One check as a monitor makes it: connect, ask, read the status line.
// Returns the seconds it took and the status line ("" when none came within
// 60 s).
std::pair<double, std::string> check(int port) {
  const auto t0 = Clock::now();
  int fd = connectTo(port);
  if (fd < 0) return {seconds(Clock::now() - t0), "cannot connect"};
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string got;
  while (got.find("\r\n") == std::string::npos && Clock::now() - t0 < 60s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {seconds(Clock::now() - t0), got.substr(0, got.find("\r\n"))};
}

void report(const char* beside, int port) {
  auto [took, status] = check(port);
  std::printf("  beside %-44s answered %-24s in %6.3f s\n", beside,
              status.empty() ? "(nothing)" : ("\"" + status + "\"").c_str(), took);
  std::fflush(stdout);
}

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

}  // namespace

int main(int argc, char** argv) {
  const int silent = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int keepAlive = argc > 2 ? std::atoi(argv[2]) : 1100;
  // Both ends of every connection live in this process.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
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
    const std::string half = "GET / HTTP/1.1\r\nHost: bench\r\nX-Slow: ";
    {
      std::vector<std::thread> senders;
      for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
          for (int i = t; i < keepAlive; i += kSenders) {
            if (int fd = connectTo(port); fd >= 0) {
              (void)!::write(fd, half.data(), half.size());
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
  if (server) server->shutdown(true);
  return 0;
}

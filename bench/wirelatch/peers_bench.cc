// What peers that wait or come back cost the host, through libwirelatch and,
// in the same run, through a Broker endpoint that listens the peer library's
// own way (which is how wirelatch listened before):
//
//   silent   TCP connections that send nothing to a TLS endpoint with
//            certificate authentication: the host's CPU over 5 s, the
//            teardown with them still open, and when the endpoint closes them
//   again    a Broker peer that peers and leaves over and over (the Python
//            peer of the tests): how long the teardown takes beside it, and
//            whether the port can be listened on again right after it, 1 s
//            and 2 s later
//
//   wirelatch_peers_bench [silent|again]...   (default: both)
// Needs the openssl command and Debian's python3-broker; not run by CI.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <broker/configuration.hh>
#include <broker/endpoint.hh>
#include <caf/atom.hpp>
#include <caf/logger.hpp>

#include "loopback.h"
#include "wirelatch/wirelatch.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

long residentKiB() {
  long size = 0, resident = -1;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
    std::fclose(f);
  }
  return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

using wlbench::freePort;

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs `teardown` on a thread of its own; true when it ended within `limit`.
// A teardown that has not ended is left running and reported by `wait`.
class Teardown {
 public:
  explicit Teardown(std::function<void()> teardown) : state_(std::make_shared<State>()) {
    std::thread([s = state_, teardown] {
      teardown();
      std::lock_guard lock(s->mu);
      s->done = true;
      s->cv.notify_all();
    }).detach();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

// An endpoint made on this thread and torn down on another never ends its
// teardown while this thread holds the endpoint's logger (wirelatch lets go
// of it the same way).
broker::endpoint* released(broker::endpoint* ep) {
  if (caf::logger::current_logger() == &ep->system().logger())
    caf::logger::set_current_actor_system(nullptr);
  return ep;
}

// What wirelatch's endpoint is made with by default, SSL aside.
broker::configuration wirelatchConfig(bool ssl) {
  broker::broker_options o;
  o.disable_ssl = !ssl;
  o.ignore_broker_conf = true;
  o.forward = false;
  broker::configuration cfg{o};
  cfg.set("logger.console", caf::atom("none"));
  cfg.set("scheduler.max-threads", std::size_t{1});
  cfg.set("scheduler.policy", caf::atom("sharing"));
  return cfg;
}

broker::configuration plainConfig() { return wirelatchConfig(false); }

// --- silent connections to a TLS endpoint -------------------------------------

struct Certs {
  std::string dir, ca, cert, key;
};

Certs makeCerts() {
  Certs c;
  std::string tmpl = (std::filesystem::temp_directory_path() / "wl-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  c.dir = tmpl;
  c.ca = c.dir + "/ca.pem";
  c.cert = c.dir + "/server.pem";
  c.key = c.dir + "/server.key";
  const std::string d = c.dir;
  const std::string cmd =
      "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
      "-out server.csr -subj /CN=server && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2";
  if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "cannot make certificates with the openssl command\n");
    std::exit(1);
  }
  return c;
}

struct Listening {
  uint16_t port = 0;
  std::function<void()> teardown;  // fini, or the endpoint's destruction
};

// A Broker endpoint with the same TLS settings, listening the peer library's way.
Listening brokerTls(const Certs& c) {
  broker::configuration cfg = wirelatchConfig(true);
  cfg.openssl_certificate = c.cert;
  cfg.openssl_key = c.key;
  cfg.openssl_cafile = c.ca;
  auto* ep = new broker::endpoint(std::move(cfg));
  Listening l;
  l.port = ep->listen("127.0.0.1", 0);
  released(ep);
  l.teardown = [ep] { delete ep; };
  return l;
}

Listening wirelatchTls(const Certs& c) {
  ::setenv("WIRELATCH_ENABLE_SSL", "1", 1);
  ::setenv("WIRELATCH_SSL_CERTIFICATE", c.cert.c_str(), 1);
  ::setenv("WIRELATCH_SSL_KEY", c.key.c_str(), 1);
  ::setenv("WIRELATCH_SSL_CAFILE", c.ca.c_str(), 1);
  Listening l;
  for (int attempt = 0; attempt < 5 && l.port == 0; ++attempt) {
    uint16_t port = freePort();
    broker_endpoint_wrapper* h = wirelatch_init("127.0.0.1", port);
    if (wirelatch_ready(h)) {
      l.port = port;
      l.teardown = [h] { wirelatch_fini(h); };
    } else {
      wirelatch_fini(h);
    }
  }
  for (const char* v : {"WIRELATCH_ENABLE_SSL", "WIRELATCH_SSL_CERTIFICATE", "WIRELATCH_SSL_KEY",
                        "WIRELATCH_SSL_CAFILE"})
    ::unsetenv(v);
  return l;
}

// How many of `fds` the far side has closed.
std::size_t closedByEndpoint(const std::vector<int>& fds) {
  std::size_t n = 0;
  for (int fd : fds) {
    char c;
    if (::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0) ++n;
  }
  return n;
}

void silent(const char* name, const std::function<Listening()>& make, std::size_t count) {
  Listening l = make();
  if (l.port == 0) {
    std::printf("  %-26s %4zu: cannot listen\n", name, count);
    return;
  }
  const long rss0 = residentKiB();
  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i)
    if (int fd = connectTo(l.port); fd >= 0) fds.push_back(fd);
  std::this_thread::sleep_for(200ms);  // accepted by now
  const long held = residentKiB() - rss0;
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(5s);
  const double cpu = cpuSeconds() - cpu0;
  const auto t0 = Clock::now();
  Teardown teardown(l.teardown);
  const bool ended = teardown.wait(12s);
  const double took = seconds(Clock::now() - t0);
  std::printf("  %-26s %4zu connection%s: CPU %5.2f s in 5 s; memory they take %6ld KiB; "
              "teardown with them open: %s %.2f s\n",
              name, fds.size(), fds.size() == 1 ? " " : "s", cpu, held,
              ended ? "ended in" : "not ended after", took);
  std::fflush(stdout);
  for (int fd : fds) ::close(fd);
  if (!ended && !teardown.wait(30s)) std::printf("  (its teardown still runs)\n");
}

// Connections that stay, until the endpoint closes them.
void deadline(const std::function<Listening()>& make, std::size_t count) {
  Listening l = make();
  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i)
    if (int fd = connectTo(l.port); fd >= 0) fds.push_back(fd);
  const auto t0 = Clock::now();
  while (closedByEndpoint(fds) < fds.size() && Clock::now() - t0 < 30s)
    std::this_thread::sleep_for(100ms);
  std::printf("  %-26s %4zu connections: all closed by the endpoint after %.1f s\n", "wirelatch",
              fds.size(), seconds(Clock::now() - t0));
  for (int fd : fds) ::close(fd);
  Teardown(l.teardown).wait(12s);
}

// --- a peer that keeps coming back ----------------------------------------------

class PythonPeer {
 public:
  explicit PythonPeer(uint16_t port) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string p = std::to_string(port);
    const char* argv[] = {"/usr/bin/python3", WIRELATCH_PYTHON_PEER, p.c_str(), "wl/bench", "120",
                          "again", nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~PythonPeer() {
    ::close(to_);
    int st = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(50000);
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    ::close(from_);
  }
  // Waits for the peer's next first peering (after a refused one).
  bool peered(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line == "afresh") return true;
        continue;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char tmp[256];
      ssize_t n = ::read(from_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// A moment into the peer's cycle that differs from trial to trial.
void somewhereInTheCycle(int trial) { std::this_thread::sleep_for(std::chrono::milliseconds(60 * trial)); }

// One round: the endpoint listens on `port` (false: it cannot), the peer
// peers with it, and it is torn down; prints how that went.
void round(const char* what, const std::function<bool()>& listen,
           const std::function<bool(std::chrono::milliseconds)>& tearDown, PythonPeer& peer,
           int trial) {
  if (!listen()) {
    std::printf(" | %s fails", what);
    return;
  }
  if (!peer.peered(10s)) std::printf(" (no peering)");
  somewhereInTheCycle(trial);
  const auto t0 = Clock::now();
  const bool ended = tearDown(10s);
  std::printf(" | %s, ends in %5.2f s%s", what, seconds(Clock::now() - t0), ended ? "" : " (not done)");
}

// Four rounds on the same port: first, then at once after the teardown, 1 s
// and 2 s later.
void rounds(const char* who, int trial, PythonPeer& peer, const std::function<bool()>& listen,
            const std::function<bool(std::chrono::milliseconds)>& tearDown) {
  std::printf("  %-13s trial %d", who, trial + 1);
  for (int i = 0; i < 4; ++i) {
    if (i > 1) std::this_thread::sleep_for(1s);
    round(i == 0 ? "first" : i == 1 ? "+0 s" : i == 2 ? "+1 s" : "+2 s", listen, tearDown, peer,
          trial);
    std::fflush(stdout);
  }
  std::printf("\n");
}

void again(int trials) {
  std::printf("a Broker peer that peers and leaves over and over: listen, the peer peers, tear "
              "down, listen on the same port again at once, 1 s and 2 s later:\n");
  for (int trial = 0; trial < trials; ++trial) {
    // The peer library's own teardown, which is what wirelatch_fini waited
    // for, at most 10 s.
    uint16_t port = freePort();
    PythonPeer peer(port);
    broker::endpoint* ep = nullptr;
    rounds(
        "peer library,", trial, peer,
        [&] {
          ep = new broker::endpoint(plainConfig());
          const bool ok = ep->listen("127.0.0.1", port) != 0;
          released(ep);
          return ok;
        },
        [&](std::chrono::milliseconds limit) {
          return Teardown([e = ep] { delete e; }).wait(limit);
        });
  }
  for (int trial = 0; trial < trials; ++trial) {
    uint16_t port = freePort();
    PythonPeer peer(port);
    broker_endpoint_wrapper* h = nullptr;
    rounds(
        "wirelatch,", trial, peer,
        [&] {
          h = wirelatch_init("127.0.0.1", port);
          return wirelatch_ready(h);
        },
        [&](std::chrono::milliseconds) {
          wirelatch_fini(h);
          return true;
        });
  }
}

void silentAll() {
  Certs certs = makeCerts();
  std::printf("TCP connections that send nothing to a TLS endpoint with certificate "
              "authentication:\n");
  for (std::size_t count : {std::size_t{1}, std::size_t{1000}}) {
    silent("peer library's TLS layer", [&] { return brokerTls(certs); }, count);
    silent("wirelatch", [&] { return wirelatchTls(certs); }, count);
  }
  deadline([&] { return wirelatchTls(certs); }, 1000);
  std::filesystem::remove_all(certs.dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Both ends of a thousand connections live in this process.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  ::signal(SIGPIPE, SIG_IGN);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load average: %.2f %.2f %.2f on %u processors\n", load[0], load[1], load[2],
              std::thread::hardware_concurrency());
  std::vector<std::string> what(argv + 1, argv + argc);
  if (what.empty()) what = {"silent", "again"};
  for (const auto& w : what) {
    if (w == "silent") silentAll();
    else if (w == "again") again(5);
    else std::fprintf(stderr, "unknown measurement %s (silent, again)\n", w.c_str());
    std::fflush(stdout);
  }
  // Teardowns of the peer library that never ended are still waiting.
  std::_Exit(0);
}

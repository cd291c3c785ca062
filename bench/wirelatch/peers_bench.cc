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
//   waiting  through libwirelatch only: what a connection waiting in its TLS
//            handshake holds, by how far its peer got (nothing, part of a
//            ClientHello, a whole one, a certificate of 100,000 bytes
//            announced), and the CPU they take
//   failed   through libwirelatch only: connections whose handshake fails
//            (100 random bytes, a TLS handshake byte then garbage, a plain
//            Broker header), each sending on as fast as the host takes it:
//            when the endpoint closes it, and how much the peer had sent
//   tail     through libwirelatch only, 100 rounds plain and 100 with
//            certificates: a Python Broker peer subscribes, the host
//            publishes 5 events and calls wirelatch_fini at once; the events
//            the peer never got, and how long fini took
//
//   stalled  through libwirelatch only: three Python Broker peers take 20,000
//            events published at once; in the same run, two of them beside
//            a third that is stopped (SIGSTOP) before the first event, and
//            after the first 2,000 (also with events of 1,000 bytes): what
//            the two get and how fast, and how long fini takes with the
//            stopped one still there
//   absent   through libwirelatch only: 1,000,000 events published with no
//            peer there, the host's resident memory before and after; then
//            a Python peer peers while the host publishes on: how many of
//            the events from before it gets, when the first one published
//            after it peered arrives, and how long fini takes beside it
//
//   behind   through libwirelatch only: one Python Broker peer, then three,
//            stopped (SIGSTOP) once each has had an event, and 200 events of
//            1 MiB published one at a time: the host's resident memory before,
//            at its highest and after, and what each peer got once let go on
//
//   wirelatch_peers_bench [silent|again|waiting|failed|tail|stalled|behind|absent]...
//   (default: silent and again)
// Needs the openssl command and Debian's python3-broker; not run by CI. The
// same binary measures another build of the library through
// LD_LIBRARY_PATH=<that build>/lib.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <broker/configuration.hh>
#include <broker/endpoint.hh>
#include <caf/atom.hpp>
#include <caf/logger.hpp>
#include <openssl/ssl.h>

#include "client_hello.h"
#include "loopback.h"
#include "wirelatch/wirelatch.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The processor time the process `pid` has used, all its threads.
double cpuSecondsOf(pid_t pid) {
  char line[1024] = {};
  if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
    std::fclose(f);
  }
  // The name in parentheses may hold blanks; utime and stime are the 12th
  // and 13th fields after it.
  const char* p = std::strrchr(line, ')');
  unsigned long utime = 0, stime = 0;
  if (p == nullptr ||
      std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Of this process, or of the process `pid`.
long residentKiB(pid_t pid = 0) {
  long size = 0, resident = -1;
  const std::string statm = pid == 0 ? "/proc/self/statm" : "/proc/" + std::to_string(pid) + "/statm";
  if (std::FILE* f = std::fopen(statm.c_str(), "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
    std::fclose(f);
  }
  return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

using wltest::connectLoopback;
using wltest::freePort;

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
  std::string dir, ca, cert, key, clientCert, clientKey;
};

Certs makeCerts() {
  Certs c;
  std::string tmpl = (std::filesystem::temp_directory_path() / "wl-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  c.dir = tmpl;
  c.ca = c.dir + "/ca.pem";
  c.cert = c.dir + "/server.pem";
  c.key = c.dir + "/server.key";
  c.clientCert = c.dir + "/client.pem";
  c.clientKey = c.dir + "/client.key";
  const std::string d = c.dir;
  std::string cmd =
      "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca";
  for (const char* who : {"server", "client"})
    cmd += std::string(" && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ") +
           "-keyout " + who + ".key -out " + who + ".csr -subj /CN=" + who +
           " && openssl x509 -req -in " + who + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial " +
           "-out " + who + ".pem -days 2";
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

// A libwirelatch handle listening on a free loopback port (another process
// may take the port between the look-up and the listen, so that is tried a
// few times), or a handle that is not ready.
broker_endpoint_wrapper* wirelatchOnFreePort(uint16_t& port) {
  broker_endpoint_wrapper* h = nullptr;
  for (int attempt = 0; attempt < 5 && !wirelatch_ready(h); ++attempt) {
    wirelatch_fini(h);
    port = freePort();
    h = wirelatch_init("127.0.0.1", port);
  }
  return h;
}

Listening wirelatchTls(const Certs& c) {
  ::setenv("WIRELATCH_ENABLE_SSL", "1", 1);
  ::setenv("WIRELATCH_SSL_CERTIFICATE", c.cert.c_str(), 1);
  ::setenv("WIRELATCH_SSL_KEY", c.key.c_str(), 1);
  ::setenv("WIRELATCH_SSL_CAFILE", c.ca.c_str(), 1);
  Listening l;
  uint16_t port = 0;
  broker_endpoint_wrapper* h = wirelatchOnFreePort(port);
  if (wirelatch_ready(h)) {
    l.port = port;
    l.teardown = [h] { wirelatch_fini(h); };
  } else {
    wirelatch_fini(h);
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
    if (int fd = connectLoopback(l.port); fd >= 0) fds.push_back(fd);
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
    if (int fd = connectLoopback(l.port); fd >= 0) fds.push_back(fd);
  const auto t0 = Clock::now();
  while (closedByEndpoint(fds) < fds.size() && Clock::now() - t0 < 30s)
    std::this_thread::sleep_for(100ms);
  std::printf("  %-26s %4zu connections: all closed by the endpoint after %.1f s\n", "wirelatch",
              fds.size(), seconds(Clock::now() - t0));
  for (int fd : fds) ::close(fd);
  Teardown(l.teardown).wait(12s);
}

// --- a peer that keeps coming back ----------------------------------------------

// A child process talking lines over its standard streams, started with
// this process's environment and `env` besides, and killed when it has not
// ended 5 s after its standard input closed.
class Child {
 public:
  Child(std::vector<std::string> words, const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars(env);
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    ::close(to_);
    int st = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(50000);
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    ::close(from_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next line the child prints, if one comes within `limit`.
  std::optional<std::string> line(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(from_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// The Python peer of the tests: python_peer.py PORT followed by `args`
// (topic, seconds, mode...).
class PythonPeer : public Child {
 public:
  PythonPeer(uint16_t port, const std::vector<std::string>& args) : Child(words(port, args)) {}

  // Waits for the peer's next first peering (after a refused one).
  bool peered(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (auto l = line(until - Clock::now()))
      if (*l == "afresh") return true;
    return false;
  }

 private:
  static std::vector<std::string> words(uint16_t port, const std::vector<std::string>& args) {
    std::vector<std::string> w = {"/usr/bin/python3", WIRELATCH_PYTHON_PEER, std::to_string(port)};
    w.insert(w.end(), args.begin(), args.end());
    return w;
  }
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
    PythonPeer peer(port, {"wl/bench", "120", "again"});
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
    PythonPeer peer(port, {"wl/bench", "120", "again"});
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

// --- handshakes that wait or fail ------------------------------------------------

bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

using wltest::clientHello;

// Reads the server's TLS 1.2 flight up to its end (ServerHelloDone).
bool serverFlight(int fd) {
  std::string got;
  const std::string done("\x0e\x00\x00\x00", 4);
  const auto until = Clock::now() + 5s;
  while (got.size() < done.size() || got.compare(got.size() - done.size(), done.size(), done) != 0) {
    pollfd p{fd, POLLIN, 0};
    if (Clock::now() >= until || ::poll(&p, 1, 100) < 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// A handshake record with the start of a Certificate message that announces
// `announced` bytes.
std::string certificateStart(std::size_t announced) {
  std::string body = {'\x0b', static_cast<char>(announced >> 16), static_cast<char>(announced >> 8),
                      static_cast<char>(announced)};
  body += std::string(1000, '\0');
  std::string record = {'\x16', '\x03', '\x03', static_cast<char>(body.size() >> 8),
                        static_cast<char>(body.size())};
  return record + body;
}

struct WaitingKind {
  const char* what;
  std::size_t count;
  std::function<bool(int)> send;
};

// For each kind, `count` connections to an endpoint with the settings `env`
// that each send what the kind sends, then wait.
void waitingFor(const char* settings, const std::vector<std::string>& env,
                const std::vector<WaitingKind>& kinds) {
  std::printf(" %s:\n", settings);
  for (const auto& k : kinds) {
    // An endpoint in a process of its own, so that what it holds is its own.
    Child host({"/proc/self/exe", "--host"}, env);
    const std::string ready = host.line(20s).value_or("");
    if (ready.rfind("listening ", 0) != 0) {
      std::printf("  %-55s: cannot listen (%s)\n", k.what, ready.c_str());
      continue;
    }
    const auto port = static_cast<uint16_t>(std::stoi(ready.substr(10)));
    const long rss0 = residentKiB(host.pid());
    std::vector<int> fds;
    for (std::size_t i = 0; i < k.count; ++i) {
      int fd = connectLoopback(port);
      if (fd < 0) continue;
      fds.push_back(fd);
      if (!k.send(fd)) break;
    }
    // Taken in, and the handshakes answered, once the host is idle again
    // (well within the 10 s a handshake has).
    const auto quiet = Clock::now() + 6s;
    for (double before = cpuSecondsOf(host.pid()); Clock::now() < quiet;) {
      std::this_thread::sleep_for(250ms);
      const double now = cpuSecondsOf(host.pid());
      if (now - before < 0.005) break;
      before = now;
    }
    const long held = residentKiB(host.pid()) - rss0;
    const double cpu0 = cpuSecondsOf(host.pid());
    std::this_thread::sleep_for(2s);
    const double cpu = cpuSecondsOf(host.pid()) - cpu0;
    std::printf("  %-55s %4zu connections: %6.1f KiB each; CPU %.2f s in 2 s\n", k.what,
                fds.size(), fds.empty() ? 0.0 : static_cast<double>(held) / fds.size(), cpu);
    std::fflush(stdout);
    for (int fd : fds) ::close(fd);
  }
}

void waiting(const Certs& certs) {
  const std::string hello = clientHello(TLS1_3_VERSION);
  const std::string hello12 = clientHello(TLS1_2_VERSION);
  const std::string anonymousHello = clientHello(TLS1_2_VERSION, "aNULL:@SECLEVEL=0");
  std::printf("connections waiting in their TLS handshake with wirelatch, by what their peer "
              "sent:\n");
  waitingFor("certificate authentication",
             {"WIRELATCH_ENABLE_SSL=1", "WIRELATCH_SSL_CERTIFICATE=" + certs.cert,
              "WIRELATCH_SSL_KEY=" + certs.key, "WIRELATCH_SSL_CAFILE=" + certs.ca},
             {
                 {"nothing", 1000, [](int) { return true; }},
                 {"the first 100 bytes of a ClientHello", 1000,
                  [&](int fd) { return sendAll(fd, hello.substr(0, 100)); }},
                 {"a whole ClientHello", 1000, [&](int fd) { return sendAll(fd, hello); }},
                 {"TLS 1.2 up to a certificate of 100,000 bytes announced", 300,
                  [&](int fd) {
                    return sendAll(fd, hello12) && serverFlight(fd) &&
                           sendAll(fd, certificateStart(100000));
                  }},
             });
  waitingFor("anonymous", {"WIRELATCH_ENABLE_SSL=1"},
             {
                 {"nothing", 1000, [](int) { return true; }},
                 {"the first 100 bytes of a ClientHello", 1000,
                  [&](int fd) { return sendAll(fd, anonymousHello.substr(0, 100)); }},
                 {"a whole ClientHello", 1000,
                  [&](int fd) { return sendAll(fd, anonymousHello); }},
             });
}

// The host of `waiting`: an endpoint with the environment's settings on a
// free port, said as "listening PORT", until standard input closes.
int host() {
  uint16_t port = 0;
  broker_endpoint_wrapper* h = wirelatchOnFreePort(port);
  if (wirelatch_ready(h))
    std::printf("listening %u\n", static_cast<unsigned>(port));
  else
    std::printf("error %s\n", wirelatch_get_error(h));
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  wirelatch_fini(h);
  return 0;
}

void failed(const Certs& certs) {
  std::printf("a connection whose TLS handshake fails, its peer sending on as fast as the "
              "host takes it (wirelatch, certificate authentication):\n");
  auto garbage = [](std::size_t n) {
    std::string g(n, '\0');
    for (auto& c : g) c = static_cast<char>(std::rand());
    return g;
  };
  struct Kind {
    const char* what;
    std::string first;
  };
  const std::vector<Kind> kinds = {
      {"100 random bytes", garbage(100)},
      {"a TLS handshake byte, then garbage", "\x16" + garbage(99)},
      {"a plain Broker header", std::string(32, '\0')},
  };
  const std::string more = garbage(65536);
  for (const auto& k : kinds) {
    Listening l = wirelatchTls(certs);
    int fd = connectLoopback(l.port);
    std::size_t sent = 0;
    bool closed = false;
    const auto t0 = Clock::now();
    if (fd >= 0 && sendAll(fd, k.first)) {
      sent = k.first.size();
      while (!closed && Clock::now() - t0 < 12s) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
          char c;
          ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
          closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (!closed && (p.revents & POLLOUT)) {
          ssize_t n = ::send(fd, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) sent += static_cast<std::size_t>(n);
          else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
        }
      }
    }
    const double took = seconds(Clock::now() - t0);
    std::printf("  %-36s %s %6.3f s; the peer had sent %9zu bytes by then\n", k.what,
                closed ? "closed by the endpoint after" : "still open after", took, sent);
    std::fflush(stdout);
    if (fd >= 0) ::close(fd);
    Teardown(l.teardown).wait(12s);
  }
}

// One round of the tail: the events the peer got of `kTail`, and how long
// fini took; nullopt when the round could not be set up.
struct TailRound {
  int got = 0;
  double finiMs = 0;
};

constexpr int kTail = 5;

std::optional<TailRound> tailRound(const Certs* certs) {
  uint16_t port = 0;
  broker_endpoint_wrapper* h = wirelatchOnFreePort(port);
  if (!wirelatch_ready(h)) {
    wirelatch_fini(h);
    return std::nullopt;
  }
  std::vector<std::string> args = {"sensor/notes", "30", "tail"};
  if (certs != nullptr) args.insert(args.end(), {certs->clientCert, certs->clientKey, certs->ca});
  PythonPeer peer(port, args);
  bool ready = peer.line(20s).value_or("") == "peered";
  // The peer's subscription has reached the endpoint once an event of it
  // comes back.
  for (int i = 0; ready && i < 100; ++i) {
    wirelatch_publish(h, "sensor_ready", "sensor/notes", "r");
    if (peer.line(100ms)) break;
    if (i == 99) ready = false;
  }
  TailRound r;
  for (int i = 1; i <= kTail; ++i)
    wirelatch_publish(h, "sensor_note", "sensor/notes", std::to_string(i).c_str());
  const auto t0 = Clock::now();
  wirelatch_fini(h);
  r.finiMs = seconds(Clock::now() - t0) * 1000;
  if (!ready) return std::nullopt;
  while (auto l = peer.line(20s)) {
    if (*l == "gone") break;
    if (l->find("\tsensor_note\t") != std::string::npos) ++r.got;
  }
  return r;
}

void tail(const Certs& certs) {
  constexpr int kRounds = 100;
  std::printf("a Python Broker peer subscribed to sensor/notes; the host publishes %d events "
              "and calls wirelatch_fini at once, %d rounds:\n", kTail, kRounds);
  for (bool withCerts : {false, true}) {
    if (withCerts) {
      ::setenv("WIRELATCH_ENABLE_SSL", "1", 1);
      ::setenv("WIRELATCH_SSL_CERTIFICATE", certs.cert.c_str(), 1);
      ::setenv("WIRELATCH_SSL_KEY", certs.key.c_str(), 1);
      ::setenv("WIRELATCH_SSL_CAFILE", certs.ca.c_str(), 1);
    }
    int lost = 0, shortRounds = 0, notSetUp = 0;
    std::vector<double> fini;
    for (int round = 0; round < kRounds; ++round) {
      auto r = tailRound(withCerts ? &certs : nullptr);
      if (!r) {
        ++notSetUp;
        continue;
      }
      lost += kTail - r->got;
      shortRounds += r->got < kTail ? 1 : 0;
      fini.push_back(r->finiMs);
    }
    std::sort(fini.begin(), fini.end());
    const double median = fini.empty() ? 0 : fini[fini.size() / 2];
    const double most = fini.empty() ? 0 : fini.back();
    std::printf("  %-17s %3zu rounds, %4zu events: %3d lost (%d rounds short); fini took median "
                "%.0f ms, at most %.0f ms%s\n",
                withCerts ? "with certificates" : "plain", fini.size(), fini.size() * kTail, lost,
                shortRounds, median, most,
                notSetUp ? (" (" + std::to_string(notSetUp) + " rounds could not be set up)").c_str()
                       : "");
    std::fflush(stdout);
  }
  for (const char* v : {"WIRELATCH_ENABLE_SSL", "WIRELATCH_SSL_CERTIFICATE", "WIRELATCH_SSL_KEY",
                        "WIRELATCH_SSL_CAFILE"})
    ::unsetenv(v);
}

// --- peers that take nothing, and peers that are not there --------------------

// A Python peer in the tests' "count" mode, ready once it has had an event.
struct Counter {
  std::unique_ptr<PythonPeer> peer;
  std::size_t count = 0;
  long long last = 0, first = 0;
  bool gap = false;

  // Reads what the peer says until it has counted `n` (or, with `above`,
  // until its last is above it) or `limit` has passed.
  bool until(std::size_t n, Clock::duration limit, bool above = false) {
    const auto end = Clock::now() + limit;
    while ((above ? static_cast<std::size_t>(last) <= n : count < n) && Clock::now() < end) {
      auto l = peer->line(end - Clock::now());
      if (!l) break;
      long long a = 0, b = 0;
      std::size_t c = 0;
      if (std::sscanf(l->c_str(), "count %zu last %lld", &c, &a) == 2) {
        count = c;
        last = a;
      } else if (std::sscanf(l->c_str(), "first %lld", &a) == 1) {
        first = a;
      } else if (std::sscanf(l->c_str(), "gap %lld after %lld", &a, &b) == 2) {
        gap = true;
      }
    }
    return above ? static_cast<std::size_t>(last) > n : count >= n;
  }
};

// A count peer of `port` that has received an event (`publish` is called
// until it has), or null.
std::unique_ptr<Counter> readyCounter(uint16_t port, const std::function<void()>& publish) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto c = std::make_unique<Counter>();
    c->peer = std::make_unique<PythonPeer>(port, std::vector<std::string>{"sensor/notes", "120", "count"});
    if (c->peer->line(20s).value_or("") != "peered") continue;
    for (int i = 0; i < 50; ++i) {
      publish();
      if (c->peer->line(100ms).value_or("") == "ready") return c;
    }
    // A peering the peer library left stuck: a fresh peer.
    ::kill(c->peer->pid(), SIGKILL);
  }
  return nullptr;
}

// Publishes the values first, first + 1, ..., each with ":" and `pad`
// bytes behind it when `pad` is not zero.
void publishRange(broker_endpoint_wrapper* h, long long first, long long n, std::size_t pad = 0) {
  const std::string padding = pad > 0 ? ":" + std::string(pad, 'x') : "";
  for (long long i = first; i < first + n; ++i)
    wirelatch_publish(h, "sensor_note", "sensor/notes", (std::to_string(i) + padding).c_str());
}

// One round of `stalled`: three count peers, one of them stopped after
// `before` events (none stopped when `before` is negative), events of
// `pad` bytes and a number.
void stalledRound(const char* what, long long before, std::size_t pad = 0) {
  constexpr long long kEvents = 20000;
  uint16_t port = 0;
  broker_endpoint_wrapper* h = wirelatchOnFreePort(port);
  std::vector<std::unique_ptr<Counter>> peers;
  for (int i = 0; i < 3 && wirelatch_ready(h); ++i) {
    auto c = readyCounter(port, [&] { wirelatch_publish(h, "sensor_ready", "sensor/notes", "r"); });
    if (c) peers.push_back(std::move(c));
  }
  if (peers.size() < 3) {
    std::printf("  %-46s: could not be set up\n", what);
    wirelatch_fini(h);
    return;
  }
  long long sent = 0;
  if (before > 0) {
    publishRange(h, 1, before, pad);
    sent = before;
    for (auto& p : peers) p->until(static_cast<std::size_t>(before), 30s);
  }
  if (before >= 0) ::kill(peers[0]->peer->pid(), SIGSTOP);
  const auto t0 = Clock::now();
  publishRange(h, sent + 1, kEvents - sent, pad);
  const double published = seconds(Clock::now() - t0);
  std::printf("  %-46s: published in %.2f s;", what, published);
  for (std::size_t i = before >= 0 ? 1 : 0; i < peers.size(); ++i) {
    auto& p = *peers[i];
    const bool all = p.until(kEvents, 20s);
    const double took = seconds(Clock::now() - t0);
    if (all)
      std::printf(" %lld in %.2f s (%.0f/s)%s;", kEvents, took, (kEvents - sent) / took,
                  p.gap ? " OUT OF ORDER" : "");
    else
      std::printf(" only %zu after 20 s%s;", p.count, p.gap ? " OUT OF ORDER" : "");
  }
  const auto f0 = Clock::now();
  wirelatch_fini(h);
  std::printf(" fini %.2f s\n", seconds(Clock::now() - f0));
  std::fflush(stdout);
  if (before >= 0) ::kill(peers[0]->peer->pid(), SIGCONT);
}

void stalled() {
  std::printf("Python Broker peers subscribed to one topic; 20,000 events published at once:\n");
  stalledRound("three peers", -1);
  stalledRound("two beside one stopped before the first", 0);
  stalledRound("two beside one stopped after 2,000", 2000);
  std::printf("the same with events of 1,000 bytes:\n");
  stalledRound("three peers", -1, 1000);
  stalledRound("two beside one stopped after 2,000", 2000, 1000);
}

// One round of `behind`: `stopped` count peers, stopped once each has had an
// event, and events of 1 MiB published one at a time.
void behindRound(int stopped) {
  constexpr long long kEvents = 200;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  uint16_t port = 0;
  broker_endpoint_wrapper* h = wirelatchOnFreePort(port);
  std::vector<std::unique_ptr<Counter>> peers;
  for (int i = 0; i < stopped && wirelatch_ready(h); ++i) {
    auto c = readyCounter(port, [&] { wirelatch_publish(h, "sensor_ready", "sensor/notes", "r"); });
    if (c) peers.push_back(std::move(c));
  }
  if (static_cast<int>(peers.size()) < stopped) {
    std::printf("  %d stopped: could not be set up\n", stopped);
    wirelatch_fini(h);
    return;
  }
  for (auto& p : peers) ::kill(p->peer->pid(), SIGSTOP);
  std::this_thread::sleep_for(200ms);
  const long rss0 = residentKiB();
  long peak = rss0;
  for (long long i = 1; i <= kEvents; ++i) {
    publishRange(h, i, 1, kMiB);
    // What the core still has to take of it.
    std::this_thread::sleep_for(5ms);
    peak = std::max(peak, residentKiB());
  }
  std::this_thread::sleep_for(500ms);
  const long after = residentKiB();
  // Each peer, let go on, gets what was sent to it before it was unpeered.
  std::string got;
  for (auto& p : peers) {
    ::kill(p->peer->pid(), SIGCONT);
    bool gone = false;
    std::size_t count = 0;
    while (auto l = p->peer->line(20s)) {
      std::sscanf(l->c_str(), "count %zu", &count);
      if (*l == "gone") {
        gone = true;
        break;
      }
    }
    got += " " + std::to_string(count) + (gone ? "" : " (still peered)");
  }
  std::printf("  %d stopped: resident %ld MiB before, at most %+ld MiB while publishing, %+ld MiB "
              "after; the peers got%s\n",
              stopped, rss0 / 1024, (peak - rss0) / 1024, (after - rss0) / 1024, got.c_str());
  std::fflush(stdout);
  wirelatch_fini(h);
}

void behind() {
  std::printf("Python Broker peers stopped (SIGSTOP) once each has had an event; 200 events of "
              "1 MiB published one at a time (the bound: 64 MiB for each peer):\n");
  behindRound(1);
  behindRound(3);
}

void absent() {
  constexpr long long kEvents = 1000000;
  uint16_t port = 0;
  broker_endpoint_wrapper* h = wirelatchOnFreePort(port);
  if (!wirelatch_ready(h)) {
    std::printf("  cannot listen\n");
    return;
  }
  const long rss0 = residentKiB();
  const auto t0 = Clock::now();
  publishRange(h, 1, kEvents);
  const double took = seconds(Clock::now() - t0);
  std::this_thread::sleep_for(500ms);  // what the core still had to take
  const long rss1 = residentKiB();
  std::printf("%lld events published with no peer there in %.2f s: resident memory %ld MiB before, "
              "%ld MiB after\n",
              kEvents, took, rss0 / 1024, rss1 / 1024);
  std::fflush(stdout);
  // The peer's own readiness events would come after what waits for it.
  Counter c;
  c.peer = std::make_unique<PythonPeer>(port, std::vector<std::string>{"sensor/notes", "300", "count"});
  if (c.peer->line(20s).value_or("") != "peered") {
    std::printf("  a later peer: did not peer\n");
    wirelatch_fini(h);
    return;
  }
  // The host publishes on, 100 events a second.
  const auto p0 = Clock::now();
  std::atomic<bool> stop{false};
  std::thread host([&] {
    for (long long i = kEvents + 1; !stop; ++i) {
      wirelatch_publish(h, "sensor_note", "sensor/notes", std::to_string(i).c_str());
      std::this_thread::sleep_for(10ms);
    }
  });
  const bool got = c.until(static_cast<std::size_t>(kEvents), 120s, true);
  const double wait = seconds(Clock::now() - p0);
  stop = true;
  host.join();
  if (got)
    std::printf("  a later peer: the first event published after it peered came %.2f s after it "
                "peered, behind %lld of those from before (from event %lld on)%s\n",
                wait, kEvents - c.first + 1, c.first, c.gap ? "; OUT OF ORDER" : "");
  else
    std::printf("  a later peer: no event published after it peered within 120 s (%zu events "
                "from before by then, from event %lld on)\n",
                c.count, c.first);
  const auto f0 = Clock::now();
  wirelatch_fini(h);
  std::printf("  fini beside it: %.3f s\n", seconds(Clock::now() - f0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--host") return host();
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
    if (w == "silent") {
      silentAll();
    } else if (w == "again") {
      again(5);
    } else if (w == "stalled") {
      stalled();
    } else if (w == "absent") {
      absent();
    } else if (w == "behind") {
      behind();
    } else if (w == "waiting" || w == "failed" || w == "tail") {
      Certs certs = makeCerts();
      if (w == "waiting") waiting(certs);
      if (w == "failed") failed(certs);
      if (w == "tail") tail(certs);
      std::filesystem::remove_all(certs.dir);
    } else {
      std::fprintf(stderr,
                   "unknown measurement %s (silent, again, waiting, failed, tail, stalled, "
                   "behind, absent)\n",
                   w.c_str());
    }
    std::fflush(stdout);
  }
  // Teardowns of the peer library that never ended are still waiting.
  std::_Exit(0);
}

/*
 * Runs the two sides of a test: child processes driven line by line over pipes, and Broker
 * endpoints in the test process that peer with the library. Children and openssl runs share spawn,
 * childEnvironment and waitExit; a child is then used through send and readLine, and its leftover
 * output can be collected after finish. A Peer keeps a growing list of endpoints, where connect
 * waits for a peering on the newest ones and receive listens on them all. Scratch directories and
 * certificates complete the set.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <broker/configuration.hh>
#include <broker/error.hh>
#include <broker/status_subscriber.hh>
#include <broker/subscriber.hh>
#include <broker/topic.hh>
#include <broker/zeek.hh>

extern char** environ;

namespace wltest {

namespace {

// Drops the test's own variables by the ten characters of the prefix and then appends the given
// ones, so a setting in the shell that runs the tests cannot change a case.
std::vector<std::string> childEnvironment(
    const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "WIRELATCH_", 10) != 0) env.emplace_back(*e);
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Starts argv[0] as a path, without a search of PATH. On success the caller owns the descriptors
// stored in to, from and, if asked for, err; on a failed start they are closed here and an
// exception is thrown. With neither err nor quiet, the child shares the test's standard error.
pid_t spawn(const std::vector<std::string>& argv,
            const std::vector<std::string>& env, int* to, int* from,
            bool quiet = false, int* err = nullptr, const std::string& cwd = {},
            bool ownProcessGroup = false) {
  int in[2], out[2], errp[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other children, which would otherwise hold a pipe
  // open and delay its end of file. The copies that dup2 makes for the child do not carry the
  // flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (err != nullptr && ::pipe2(errp, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (err != nullptr) posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  // The directory changes before the program is executed, so a relative argv[0] is looked up from
  // cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  if (quiet)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // These arrays borrow the characters of argv and env, which outlive the call, and must each end
  // in a null pointer.
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownProcessGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  // The result is an error number, or 0; errno is not the place to look.
  int rc = posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The parent gives up its copies of the child's ends. With a write end still open here, a read
  // would never meet the end of the stream and drain would block for good.
  if (err != nullptr) ::close(errp[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    if (err != nullptr) ::close(errp[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  *to = in[1];
  *from = out[0];
  if (err != nullptr) *err = errp[0];
  return pid;
}

// Everything left to read from `fd` until its writer closes it.
std::string drain(int fd) {
  std::string all;
  char tmp[4096];
  while (true) {
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    // An error other than an interrupted read also ends the loop, with what has come so far.
    if (n <= 0) return all;
    all.append(tmp, static_cast<size_t>(n));
  }
}

// Polls about every 20 ms and reaps the child when it has ended. False means that it still runs at
// the deadline or cannot be waited for; the caller then has to kill and reap it. The deadline is
// checked after waitpid, so even a zero timeout looks once.
bool waitExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(20000);
  }
}

}  // namespace

// fd_ is declared before port_ and is therefore initialised first, which boundPort(fd_) relies on.
TakenPort::TakenPort() : fd_(boundLoopback(true)), port_(boundPort(fd_)) {}
TakenPort::~TakenPort() { ::close(fd_); }

// --- child processes --------------------------------------------------------

Child::Child(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env,
             const ChildOptions& options) {
  pid_ = spawn(argv, childEnvironment(env), &to_, &from_, false,
               options.captureStderr ? &err_ : nullptr, options.cwd, options.ownProcessGroup);
}

// Closing the pipes first lets a child that reads its stdin see the end and leave by itself within
// 2 s. After finish, pid_ is -1 and nothing is left to wait for.
Child::~Child() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  if (err_ >= 0) ::close(err_);
  if (pid_ > 0) {
    int st = 0;
    if (!waitExit(pid_, 2s, &st)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
}

// A pipe may take part of the data, so the rest is written in further rounds. False means that the
// line did not go out whole, as after finish, when to_ is -1.
bool Child::send(const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(to_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// One read may bring several lines or a piece of one. From "a\nb\nc" the first two calls return a
// and b, and c stays in buf_ until its newline arrives. Buffered lines are served before the time
// is checked, so they come back even with a zero timeout.
std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // What remains is worked out anew in each round, so pieces that trickle in do not extend the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{from_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char tmp[4096];
    ssize_t n = ::read(from_, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outputClosed_ = true;  // the child closed its output
      return std::nullopt;
    }
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

// Answers are matched to commands by order alone: one that arrives after the timeout stays queued
// and would be taken for the answer to the next command.
std::optional<std::string> Child::ask(const std::string& cmd,
                                      std::chrono::milliseconds timeout) {
  if (!send(cmd)) return std::nullopt;
  return readLine(timeout);
}

bool Child::finish(std::chrono::milliseconds timeout, int* exitStatus) {
  if (to_ >= 0) {
    ::close(to_);
    to_ = -1;
  }
  int st = 0;
  bool exited = waitExit(pid_, timeout, &st);
  if (!exited) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  // Marks the child as reaped. This keeps the destructor from signalling a pid that may belong to
  // another process by now, and lets restOfStdout and capturedStderr read to the end.
  pid_ = -1;
  if (exitStatus != nullptr) *exitStatus = st;
  return exited;
}

std::string Child::restOfStdout() {
  std::string rest = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buf_.clear();
  // Draining a child that still runs would block until it closed its output.
  if (pid_ < 0 && from_ >= 0) rest += drain(from_);
  return rest;
}

std::string Child::capturedStderr() {
  if (pid_ >= 0 || err_ < 0) return {};
  std::string all = drain(err_);
  ::close(err_);
  err_ = -1;
  return all;
}

Probe::Probe(const std::map<std::string, std::string>& env, const ChildOptions& options,
             const std::string& path)
    : Child({path}, env, options) {}

long residentKiB(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  // The line is recognised by sscanf converting its number; without such a line, as for a zombie,
  // the result stays -1.
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

double cpuSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char line[1024];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // The name in parentheses may hold blanks; utime and stime are the 12th
  // and 13th fields after it.
  const char* p = read ? std::strrchr(line, ')') : nullptr;
  unsigned long utime = 0, stime = 0;
  if (p == nullptr ||
      std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2)
    return -1;
  // Both times are in clock ticks: 150 and 50 at 100 ticks per second make 2.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// --- the Broker peer --------------------------------------------------------

Peer::Peer(const PeerSsl& ssl, std::vector<std::string> topics)
    : ssl_(ssl), topics_(std::move(topics)) {
  addAttempt();
}

// Makes an endpoint with its subscribers but does not peer it yet. Both exist before peerLatest
// runs, so neither the outcome of the peering nor an early event is missed.
void Peer::addAttempt() {
  broker::broker_options opts;
  opts.disable_ssl = !ssl_.enabled;
  opts.ignore_broker_conf = true;
  broker::configuration cfg{opts};
  cfg.openssl_certificate = ssl_.certificate;
  cfg.openssl_key = ssl_.key;
  cfg.openssl_cafile = ssl_.cafile;
  cfg.openssl_passphrase = ssl_.passphrase;
  Attempt a;
  a.ep = std::make_unique<broker::endpoint>(std::move(cfg));
  std::vector<broker::topic> ts(topics_.begin(), topics_.end());
  a.sub = std::make_unique<broker::subscriber>(a.ep->make_subscriber(ts, 1000));
  // The argument asks for statuses besides errors; without it connect would not see peer_added.
  a.status = std::make_unique<broker::status_subscriber>(a.ep->make_status_subscriber(true));
  attempts_.push_back(std::move(a));
}

// Returns at once, and the outcome arrives through the status subscriber. A retry interval of zero
// turns Broker's own reconnecting off, so a refusal is reported as an error.
void Peer::peerLatest() {
  attempts_.back().ep->peer_nosync("127.0.0.1", port_, broker::timeout::seconds(0));
}

PeeringResult Peer::connect(uint16_t port, std::chrono::milliseconds timeout) {
  port_ = port;
  peerLatest();
  // What the endpoints of earlier peerings say no longer counts.
  const std::size_t first = attempts_.size() - 1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto repeerAt = std::chrono::steady_clock::now() + kRepeerAfter;
  PeeringResult res;
  while (std::chrono::steady_clock::now() < deadline) {
    // The endpoints share about 100 ms per round, so three of them get 33 ms each. New ones are
    // added after the inner loop, since growing the vector would invalidate the reference held in
    // it.
    const std::size_t n = attempts_.size() - first;
    for (std::size_t i = first; i < attempts_.size(); ++i) {
      auto& a = attempts_[i];
      auto v = a.status->get(std::chrono::milliseconds(100 / n));
      if (auto* st = broker::get_if<broker::status>(v)) {
        if (st->code() == broker::sc::peer_added) {
          peered_ = true;
          res.connected = true;
          return res;
        }
      } else if (auto* err = broker::get_if<broker::error>(v)) {
        res.error = a.ep->system().render(*err);
        return res;
      }
    }
    if (std::chrono::steady_clock::now() >= repeerAt) {
      addAttempt();
      peerLatest();
      repeerAt = std::chrono::steady_clock::now() + kRepeerAfter;
    }
  }
  res.error = "timed out";
  return res;
}

std::optional<Received> Peer::receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  caf::optional<broker::data_message> msg;
  // Tries at least one pass, even when the timeout is zero, and takes the first message found on
  // any endpoint, old or new.
  do {
    for (auto& a : attempts_) {
      msg = a.sub->get(std::chrono::milliseconds(50 / attempts_.size()));
      if (msg) break;
    }
  } while (!msg && std::chrono::steady_clock::now() < deadline);
  if (!msg) return std::nullopt;
  Received r;
  r.topic = broker::get_topic(*msg).string();
  broker::zeek::Event ev(broker::get_data(*msg));
  if (!ev.valid() || ev.type() != broker::zeek::Message::Type::Event) {
    r.name = "<not an event>";
    return r;
  }
  r.name = ev.name();
  r.arity = ev.args().size();
  for (const auto& a : ev.args()) {
    // Other types leave a placeholder, which keeps the positions in args equal to those in the
    // event.
    if (auto* s = caf::get_if<std::string>(&a))
      r.args.push_back(*s);
    else
      r.args.push_back("<non-string>");
  }
  return r;
}

// Alternates publish with a wait of about 150 ms. When nothing has come for kRepeerAfter since the
// start or the last new peering, it peers again, and publishing pauses while connect runs.
std::optional<Received> Peer::receiveWhile(const std::function<void()>& publish,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto repeerAt = std::chrono::steady_clock::now() + kRepeerAfter;
  while (std::chrono::steady_clock::now() < deadline) {
    publish();
    if (auto r = receive(150ms)) return r;
    // Only a peering that was made can be stuck; a fresh one is awaited
    // like the first, within what is left of the time.
    if (peered_ && std::chrono::steady_clock::now() >= repeerAt) {
      // connect uses the newest endpoint, so a fresh one has to be in place first.
      addAttempt();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !connect(port_, left).connected) return std::nullopt;
      repeerAt = std::chrono::steady_clock::now() + kRepeerAfter;
    }
  }
  return std::nullopt;
}

// --- files -------------------------------------------------------------------

TempDir::TempDir() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "wirelatch-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports a failed removal there instead of throwing from a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

namespace {

void runOpenssl(std::vector<std::string> args) {
  // The program path moves the subcommand to args[1], which the error message below names.
  args.insert(args.begin(), "/usr/bin/openssl");
  int to = -1, from = -1;
  pid_t pid = spawn(args, childEnvironment({}), &to, &from, true);
  ::close(to);
  int st = 0;
  // The read end of its stdout stays open until it has ended, so output it writes there does not
  // meet a broken pipe.
  bool exited = waitExit(pid, 30s, &st);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  ::close(from);
  if (!exited || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
    throw std::runtime_error("openssl " + args[1] + " failed");
}

}  // namespace

// The CA signs itself first, because issue needs its certificate and key for both others. With dir
// /t and prefix a, the files are /t/a-ca.pem, /t/a-server.key and so on. A failing openssl run
// throws.
Certs makeCerts(const std::string& dir, const std::string& prefix) {
  Certs c;
  c.dir = dir;
  auto f = [&](const std::string& n) { return dir + "/" + prefix + "-" + n; };
  c.ca = f("ca.pem");
  std::string caKey = f("ca.key");
  runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", caKey,
              "-out", c.ca, "-days", "2", "-subj", "/CN=wirelatch test CA " + prefix});
  auto issue = [&](const std::string& who, bool encrypt, std::string* cert,
                   std::string* key) {
    *cert = f(who + ".pem");
    *key = f(who + ".key");
    std::string csr = f(who + ".csr");
    std::vector<std::string> req = {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout", *key,
                                    "-out", csr, "-subj", "/CN=" + who};
    if (encrypt) {
      req.push_back("-passout");
      req.push_back("pass:" + c.passphrase);
    } else {
      req.push_back("-nodes");
    }
    runOpenssl(req);
    // Turns the request into a certificate signed by the CA; the serial file is created when there
    // is none yet.
    runOpenssl({"x509", "-req", "-in", csr, "-CA", c.ca, "-CAkey", caKey,
                "-CAcreateserial", "-out", *cert, "-days", "2"});
  };
  issue("server", true, &c.serverCert, &c.serverKey);
  issue("client", false, &c.clientCert, &c.clientKey);
  return c;
}

}  // namespace wltest

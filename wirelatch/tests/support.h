// Test helpers: a child process hosting the library, a Broker peer endpoint,
// throw-away certificates and free loopback ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <broker/endpoint.hh>

#include "loopback.h"

namespace wltest {

using namespace std::chrono_literals;

// A loopback listener holding a port for as long as it lives.
class TakenPort {
 public:
  TakenPort();
  ~TakenPort();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// How a child is started besides its command line and environment.
struct ChildOptions {
  bool captureStderr = false;  // else the child writes to the test's stderr
  std::string cwd;             // empty: the test's own working directory
  // In a process group of its own, which no signal to the test's group
  // reaches. A child the test stops needs one: the kernel sends SIGHUP and
  // SIGCONT to every member of a process group that becomes orphaned while
  // one of them is stopped (as the test's own group does when whatever
  // started the test goes away), while a group whose parent, the test,
  // lives on is never orphaned.
  bool ownProcessGroup = false;
};

// A child process talking lines over its stdin and stdout, started with
// exactly the WIRELATCH_* variables given (none is inherited from the test's
// own environment), and killed when it outlives its object.
class Child {
 public:
  Child(const std::vector<std::string>& argv,
        const std::map<std::string, std::string>& env,
        const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool send(const std::string& line);
  // The next output line, or nullopt when none came within the timeout or
  // the child has closed its output (outputClosed then says so).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  bool outputClosed() const { return outputClosed_; }
  // Sends one command and returns the answer line; nullopt means it hung.
  std::optional<std::string> ask(const std::string& cmd,
                                 std::chrono::milliseconds timeout = 30s);
  // Closes stdin and waits for the exit; false when it had to be killed.
  bool finish(std::chrono::milliseconds timeout = 10s, int* exitStatus = nullptr);
  // After finish: everything the child wrote to stdout that no readLine
  // took, and everything it wrote to stderr (when captured), up to the end.
  std::string restOfStdout();
  std::string capturedStderr();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int err_ = -1;
  std::string buf_;
  bool outputClosed_ = false;
};

// The probe program hosting the library (see probe.cc for its commands);
// `path` picks another build of it.
class Probe : public Child {
 public:
  explicit Probe(const std::map<std::string, std::string>& env,
                 const ChildOptions& options = {},
                 const std::string& path = WIRELATCH_PROBE_PATH);
};

// The resident memory of a running process, in KiB (-1 when unknown).
long residentKiB(pid_t pid);

// The processor time a running process has used so far, all its threads, in
// seconds (-1 when unknown).
double cpuSeconds(pid_t pid);

struct PeerSsl {
  bool enabled = false;
  std::string certificate, key, cafile, passphrase;

  static PeerSsl plain() { return PeerSsl(); }
  static PeerSsl anonymous() {
    PeerSsl s;
    s.enabled = true;
    return s;
  }
  static PeerSsl withCerts(std::string cert, std::string key, std::string ca) {
    PeerSsl s = anonymous();
    s.certificate = std::move(cert);
    s.key = std::move(key);
    s.cafile = std::move(ca);
    return s;
  }
};

struct PeeringResult {
  bool connected = false;
  std::string error;  // the peer side's rendering of why it failed
};

struct Received {
  std::string topic, name;
  std::vector<std::string> args;  // string arguments; "<non-string>" otherwise
  size_t arity = 0;
};

// A Broker endpoint in the test process that peers with the library's.
//
// Broker now and then leaves a peering stuck for good, without the
// library: its handshake never ends, or both sides see it peered and yet
// nothing published reaches the peer (two endpoints of the peer library
// alone do the same on a loaded machine, a few times in a thousand). So a
// peering that has not got that far within kRepeerAfter is made again from
// a fresh endpoint, beside the ones before it, until the caller's time is
// up; what any of them says counts.
class Peer {
 public:
  static constexpr std::chrono::milliseconds kRepeerAfter = 5s;

  Peer(const PeerSsl& ssl, std::vector<std::string> topics);
  PeeringResult connect(uint16_t port, std::chrono::milliseconds timeout = 15s);
  // Calls publish() and waits briefly, over and over, until an event arrives
  // or the timeout passes: subscriptions reach the library's endpoint only
  // some time after the peering, and Broker drops what nobody wants yet.
  std::optional<Received> receiveWhile(const std::function<void()>& publish,
                                       std::chrono::milliseconds timeout = 30s);
  std::optional<Received> receive(std::chrono::milliseconds timeout);
  // The endpoint of the latest peering.
  broker::endpoint& endpoint() { return *attempts_.back().ep; }

 private:
  struct Attempt {
    std::unique_ptr<broker::endpoint> ep;
    std::unique_ptr<broker::subscriber> sub;
    std::unique_ptr<broker::status_subscriber> status;
  };
  void addAttempt();
  // Peers the latest endpoint with the library's on port_.
  void peerLatest();

  PeerSsl ssl_;
  std::vector<std::string> topics_;
  std::vector<Attempt> attempts_;
  uint16_t port_ = 0;    // of the library's endpoint
  bool peered_ = false;  // whether a peering was made
};

// A scratch directory removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A CA and certificates for "server" and "client" made with the openssl
// command; the server key is encrypted with `passphrase`.
struct Certs {
  std::string dir;
  std::string ca, serverCert, serverKey, clientCert, clientKey;
  std::string passphrase = "wl-test-pass";
};
// Generates into `dir`; `prefix` keeps two sets (two CAs) apart.
Certs makeCerts(const std::string& dir, const std::string& prefix = "a");

}  // namespace wltest

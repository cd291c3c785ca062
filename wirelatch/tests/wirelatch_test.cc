// The library against real Broker peers. Every case that sets the environment
// hosts the library in a probe child (the environment is read at init, and a
// hung teardown must not hang the test); the peers run in this process or as
// a Python process.
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <broker/zeek.hh>
#include <caf/io/middleman.hpp>
#include <caf/send.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "client_hello.h"
#include "support.h"
#include "wirelatch/wirelatch.h"

using namespace wltest;
using Env = std::map<std::string, std::string>;

namespace {

// A probe whose library handle listens on a free loopback port. Another test
// may take the port between our look-up and the listen, so that is retried.
struct Hosted {
  std::unique_ptr<Probe> probe;
  uint16_t port = 0;
  std::string initLine;
};

Hosted hostLibrary(const Env& env, const ChildOptions& options = {}) {
  Hosted h;
  h.probe = std::make_unique<Probe>(env, options);
  for (int attempt = 0; attempt < 5; ++attempt) {
    h.port = freePort();
    h.initLine = h.probe->ask("init 127.0.0.1 " + std::to_string(h.port)).value_or("hung");
    if (h.initLine.find("cannot_open_port") == std::string::npos) break;
    h.probe->ask("fini");
  }
  return h;
}

std::function<void()> publisher(Probe& p, const std::string& name,
                                const std::string& topic, const std::string& value) {
  return [&p, cmd = "publish " + name + " " + topic + " " + value] { p.ask(cmd); };
}

// Shuts the library down through the C interface and checks that both the
// teardown and the process end in time.
void expectCleanShutdown(Probe& p) {
  EXPECT_EQ(p.ask("fini", 15s).value_or("fini hung"), "fini done");
  int status = 0;
  EXPECT_TRUE(p.finish(30s, &status)) << "probe had to be killed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// After the probe's last fini: it ends by itself, cleanly, and wrote nothing
// on its standard error.
void expectQuietEnd(Probe& p) {
  int status = 0;
  ASSERT_TRUE(p.finish(30s, &status)) << "probe had to be killed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(p.capturedStderr(), "");
}

struct CertFiles {
  TempDir dir;
  Certs a = makeCerts(dir.path(), "a");
  Certs b = makeCerts(dir.path(), "b");  // a second, unrelated CA
};

// Made on first use and removed, keys and all, when the test process ends;
// under ctest each test is its own process, so only SSL tests make them.
const CertFiles& certs() {
  static const CertFiles c;
  return c;
}

Env sslEnv() { return {{"WIRELATCH_ENABLE_SSL", ""}}; }

Env authEnv() {
  const auto& a = certs().a;
  return {{"WIRELATCH_ENABLE_SSL", "1"},
          {"WIRELATCH_SSL_CERTIFICATE", a.serverCert},
          {"WIRELATCH_SSL_KEY", a.serverKey},
          {"WIRELATCH_SSL_CAFILE", a.ca},
          {"WIRELATCH_SSL_PASSPHRASE", a.passphrase}};
}

PeerSsl clientOf(const Certs& c) {
  return PeerSsl::withCerts(c.clientCert, c.clientKey, c.ca);
}

// --- delivery -----------------------------------------------------------------

struct DeliveryCase {
  const char* name;
  std::function<Env()> env;
  std::function<PeerSsl()> peer;
  friend void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }
};

class Delivery : public testing::TestWithParam<DeliveryCase> {};

TEST_P(Delivery, PeerReceivesEventWithNameTopicAndOneStringArgument) {
  Hosted lib = hostLibrary(GetParam().env());
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  Peer peer(GetParam().peer(), {"wl/delivery"});
  auto c = peer.connect(lib.port);
  ASSERT_TRUE(c.connected) << c.error;

  // Name, topic and value are all different so a swap of any two shows.
  auto got = peer.receiveWhile(
      publisher(*lib.probe, "wl_seen", "wl/delivery", "value-" + std::string(GetParam().name)));
  ASSERT_TRUE(got) << "no event arrived";
  EXPECT_EQ(got->topic, "wl/delivery");
  EXPECT_EQ(got->name, "wl_seen");
  EXPECT_EQ(got->arity, 1u);
  EXPECT_EQ(got->args, std::vector<std::string>{"value-" + std::string(GetParam().name)});
  expectCleanShutdown(*lib.probe);
}

INSTANTIATE_TEST_SUITE_P(
    Ssl, Delivery,
    testing::Values(
        DeliveryCase{"Plain", [] { return Env{}; }, PeerSsl::plain},
        // An empty value still switches SSL on.
        DeliveryCase{"AnonymousSsl", sslEnv, PeerSsl::anonymous},
        // The server key is encrypted, so this also shows the passphrase used.
        DeliveryCase{"AuthenticatedSsl", authEnv, [] { return clientOf(certs().a); }},
        // Authentication files alone do not switch SSL on.
        DeliveryCase{"CertificatesWithoutSslStayPlain",
                     [] {
                       Env e = authEnv();
                       e.erase("WIRELATCH_ENABLE_SSL");
                       return e;
                     },
                     PeerSsl::plain}),
    [](const auto& info) { return std::string(info.param.name); });

// --- mismatched peers -----------------------------------------------------------

class Mismatch : public testing::TestWithParam<DeliveryCase> {};

TEST_P(Mismatch, PeeringFailsOnThePeerSideAndNothingIsDelivered) {
  Hosted lib = hostLibrary(GetParam().env());
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  Peer peer(GetParam().peer(), {"wl/mismatch"});
  auto c = peer.connect(lib.port);
  EXPECT_FALSE(c.connected);
  EXPECT_NE(c.error.find("unable to connect to remote peer"), std::string::npos)
      << c.error;
  EXPECT_FALSE(peer.receiveWhile(publisher(*lib.probe, "wl_leak", "wl/mismatch", "x"), 1500ms));
  expectCleanShutdown(*lib.probe);
}

INSTANTIATE_TEST_SUITE_P(
    Ssl, Mismatch,
    testing::Values(
        DeliveryCase{"SslLibraryPlainPeer", sslEnv, PeerSsl::plain},
        DeliveryCase{"PlainLibrarySslPeer", [] { return Env{}; }, PeerSsl::anonymous},
        DeliveryCase{"AuthenticatedLibraryAnonymousPeer", authEnv, PeerSsl::anonymous},
        DeliveryCase{"AuthenticatedLibraryPeerOfAnotherCa", authEnv,
                     [] { return clientOf(certs().b); }},
        DeliveryCase{"AnonymousLibraryAuthenticatingPeer", sslEnv,
                     [] { return clientOf(certs().a); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- authentication files the library cannot use -------------------------------

struct BadCredentialCase {
  const char* name;
  std::function<void(Env&)> spoil;
  const char* wantInError;
  friend void PrintTo(const BadCredentialCase& c, std::ostream* os) { *os << c.name; }
};

class BadCredentials : public testing::TestWithParam<BadCredentialCase> {};

// CAF would only find these on the first connection, by ending the process.
TEST_P(BadCredentials, GiveAnErrorAtInitAndNoPeerCanEndTheProcess) {
  Env env = authEnv();
  GetParam().spoil(env);
  Hosted lib = hostLibrary(env);
  EXPECT_NE(lib.initLine.find("init ready=0 error="), std::string::npos) << lib.initLine;
  EXPECT_NE(lib.initLine.find(GetParam().wantInError), std::string::npos) << lib.initLine;
  EXPECT_EQ(lib.initLine.find(certs().a.passphrase), std::string::npos)
      << "the passphrase must not appear in the error";
  Peer peer(clientOf(certs().a), {"wl/bad"});
  EXPECT_FALSE(peer.connect(lib.port, 3s).connected);
  EXPECT_EQ(lib.probe->ask("publish wl_x wl/bad x").value_or("hung"), "published");
  expectCleanShutdown(*lib.probe);
}

INSTANTIATE_TEST_SUITE_P(
    Ssl, BadCredentials,
    testing::Values(
        BadCredentialCase{"WrongPassphrase",
                          [](Env& e) { e["WIRELATCH_SSL_PASSPHRASE"] = "not-it"; },
                          "cannot load private key"},
        // Without a passphrase OpenSSL would otherwise ask on the terminal.
        BadCredentialCase{"MissingPassphrase",
                          [](Env& e) { e.erase("WIRELATCH_SSL_PASSPHRASE"); },
                          "cannot load private key"},
        BadCredentialCase{"MissingCertificate",
                          [](Env& e) { e["WIRELATCH_SSL_CERTIFICATE"] += ".gone"; },
                          "cannot load certificate"},
        BadCredentialCase{"KeyOfAnotherCertificate",
                          [](Env& e) {
                            e["WIRELATCH_SSL_KEY"] = certs().a.clientKey;
                            e.erase("WIRELATCH_SSL_PASSPHRASE");
                          },
                          "key values mismatch"},
        BadCredentialCase{"MissingCaFile",
                          [](Env& e) { e["WIRELATCH_SSL_CAFILE"] += ".gone"; },
                          "cannot load CA file"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- authentication variables only partly set -------------------------------------

struct PartialCase {
  const char* name;
  std::vector<const char*> unset;
  const char* error;
  friend void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }
};

class PartialCredentials : public testing::TestWithParam<PartialCase> {};

// Broker refuses these combinations in its constructor; the handle says which
// variable is missing instead of leaving the caller with no handle at all.
TEST_P(PartialCredentials, NameTheMissingVariable) {
  Env env = authEnv();
  for (const char* name : GetParam().unset) env[name] = "";
  Probe p(env);
  EXPECT_EQ(p.ask("init 127.0.0.1 0").value_or("hung"),
            std::string("init ready=0 error=") + GetParam().error +
                " not set: certificate authentication needs WIRELATCH_SSL_CERTIFICATE, "
                "WIRELATCH_SSL_KEY and WIRELATCH_SSL_CAFILE");
  EXPECT_EQ(p.ask("publish wl_x wl/partial x").value_or("hung"), "published");
  expectCleanShutdown(p);
}

INSTANTIATE_TEST_SUITE_P(
    Ssl, PartialCredentials,
    testing::Values(
        PartialCase{"NoCaFile", {"WIRELATCH_SSL_CAFILE"}, "WIRELATCH_SSL_CAFILE is"},
        PartialCase{"NoKey", {"WIRELATCH_SSL_KEY"}, "WIRELATCH_SSL_KEY is"},
        PartialCase{"CertificateAlone",
                    {"WIRELATCH_SSL_KEY", "WIRELATCH_SSL_CAFILE"},
                    "WIRELATCH_SSL_KEY and WIRELATCH_SSL_CAFILE are"},
        PartialCase{"CaFileAlone",
                    {"WIRELATCH_SSL_CERTIFICATE", "WIRELATCH_SSL_KEY"},
                    "WIRELATCH_SSL_CERTIFICATE and WIRELATCH_SSL_KEY are"},
        PartialCase{"PassphraseAlone",
                    {"WIRELATCH_SSL_CERTIFICATE", "WIRELATCH_SSL_KEY", "WIRELATCH_SSL_CAFILE"},
                    "WIRELATCH_SSL_CERTIFICATE, WIRELATCH_SSL_KEY and WIRELATCH_SSL_CAFILE are"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- scheduler settings -----------------------------------------------------------

int threadsOf(Probe& p) {
  auto line = p.ask("threads").value_or("threads -1");
  return std::atoi(line.c_str() + 8);
}

int socketsOf(Probe& p) {
  auto line = p.ask("sockets").value_or("sockets -1");
  return std::atoi(line.c_str() + 8);
}

// Threads the library's endpoint added to the probe, and its scheduler policy.
std::pair<int, std::string> endpointThreads(const Env& env) {
  Probe p(env);
  int before = threadsOf(p);
  auto init = p.ask("init 127.0.0.1 0").value_or("hung");
  EXPECT_EQ(init, "init ready=1 error=");
  int after = threadsOf(p);
  auto policy = p.ask("policy").value_or("policy hung").substr(7);
  expectCleanShutdown(p);
  return {after - before, policy};
}

struct SchedulerCase {
  const char* name;
  Env env;
  int workers;
  const char* policy;
  friend void PrintTo(const SchedulerCase& c, std::ostream* os) { *os << c.name; }
};

class Scheduler : public testing::TestWithParam<SchedulerCase> {};

TEST_P(Scheduler, ThreadCountAndPolicyTakeEffect) {
  // The endpoint's own threads (timer, network) besides one worker.
  auto [base, basePolicy] = endpointThreads({});
  EXPECT_EQ(basePolicy, "sharing");
  auto [threads, policy] = endpointThreads(GetParam().env);
  EXPECT_EQ(threads - base, GetParam().workers - 1);
  EXPECT_EQ(policy, GetParam().policy);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, Scheduler,
    testing::Values(
        SchedulerCase{"Four", {{"WIRELATCH_MAX_THREADS", "4"}}, 4, "sharing"},
        SchedulerCase{"DigitsBeforeLetters", {{"WIRELATCH_MAX_THREADS", " +3x"}}, 3, "sharing"},
        SchedulerCase{"ZeroIsOne", {{"WIRELATCH_MAX_THREADS", "0"}}, 1, "sharing"},
        SchedulerCase{"NoDigitsIsOne", {{"WIRELATCH_MAX_THREADS", "many"}}, 1, "sharing"},
        SchedulerCase{"NegativeIsOne", {{"WIRELATCH_MAX_THREADS", "-4"}}, 1, "sharing"},
        SchedulerCase{"Stealing",
                      {{"WIRELATCH_MAX_THREADS", "2"}, {"WIRELATCH_SCHED_POLICY", "stealing"}},
                      2, "stealing"},
        SchedulerCase{"StealingInCapitalsIsSharing",
                      {{"WIRELATCH_SCHED_POLICY", "Stealing"}}, 1, "sharing"},
        SchedulerCase{"ExplicitSharing", {{"WIRELATCH_SCHED_POLICY", "sharing"}}, 1, "sharing"},
        SchedulerCase{"UnknownPolicyIsSharing", {{"WIRELATCH_SCHED_POLICY", "fifo"}}, 1,
                      "sharing"}),
    [](const auto& info) { return std::string(info.param.name); });

// A thread count below 1 left this Broker with no worker: nothing delivered,
// and the host process never got past the teardown.
class ThreadsBelowOne : public testing::TestWithParam<const char*> {};

TEST_P(ThreadsBelowOne, StillDeliverAndShutDown) {
  Hosted lib = hostLibrary({{"WIRELATCH_MAX_THREADS", GetParam()}});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  Peer peer(PeerSsl::plain(), {"wl/threads"});
  auto c = peer.connect(lib.port);
  ASSERT_TRUE(c.connected) << c.error;
  auto got = peer.receiveWhile(publisher(*lib.probe, "wl_threads", "wl/threads", "v"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "wl_threads");
  expectCleanShutdown(*lib.probe);
}

std::string belowOneName(const testing::TestParamInfo<const char*>& info) {
  static const std::map<std::string, std::string> names = {
      {"0", "Zero"}, {"", "Empty"}, {"none", "NoDigits"}, {"-1", "Negative"},
      {"4294967296", "WrapsToZero"}};
  return names.at(info.param);
}

INSTANTIATE_TEST_SUITE_P(Environment, ThreadsBelowOne,
                         testing::Values("0", "", "none", "-1", "4294967296"),
                         belowOneName);

// --- listen failures ----------------------------------------------------------------

struct ListenCase {
  const char* name;
  std::function<std::string(const TakenPort&)> where;  // "ADDR PORT"
  std::vector<std::string> wantInError;
  friend void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }
};

class ListenFailure : public testing::TestWithParam<ListenCase> {};

TEST_P(ListenFailure, HandleCarriesBrokersErrorAndStaysUsable) {
  TakenPort taken;
  Probe p({});
  std::string where = GetParam().where(taken);
  auto line = p.ask("init " + where).value_or("hung");
  ASSERT_EQ(line.rfind("init ready=0 error=", 0), 0u) << line;
  std::string error = line.substr(19);
  for (const auto& part : GetParam().wantInError)
    EXPECT_NE(error.find(part), std::string::npos) << error;
  // Publishing on a handle that does not listen is still accepted.
  EXPECT_EQ(p.ask("publish wl_x wl/listen x").value_or("hung"), "published");
  expectCleanShutdown(p);
}

INSTANTIATE_TEST_SUITE_P(
    Address, ListenFailure,
    testing::Values(
        ListenCase{"PortTaken",
                   [](const TakenPort& t) { return "127.0.0.1 " + std::to_string(t.port()); },
                   {"system_error(cannot_open_port", "tcp socket creation failed", "127.0.0.1"}},
        ListenCase{"AddressNotOfThisHost", [](const TakenPort&) { return std::string("192.0.2.1 0"); },
                   {"system_error(cannot_open_port", "192.0.2.1"}},
        ListenCase{"MalformedAddress", [](const TakenPort&) { return std::string("300.1.1.1 0"); },
                   {"system_error(cannot_open_port", "No local interface available", "300.1.1.1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListenFailure, TakenPortErrorNamesThePort) {
  TakenPort taken;
  Probe p({});
  auto line = p.ask("init 127.0.0.1 " + std::to_string(taken.port())).value_or("hung");
  EXPECT_NE(line.find(", " + std::to_string(taken.port()) + ", "), std::string::npos) << line;
  expectCleanShutdown(p);
}

// --- the core's handler -------------------------------------------------------------

// Every bound on what is kept for peers runs as a task on the endpoint's core,
// through a handler the core takes at init. A core that drops what it does
// not know without rendering it (the dropping probe's, as a build of the peer
// library could) never takes it: init says so and keeps no endpoint, so
// nothing listens and nothing published is kept.
TEST(CoreHandler, NotTakenFailsInit) {
  Probe p({}, ChildOptions{true, {}}, WIRELATCH_DROPPING_PROBE_PATH);
  EXPECT_EQ(p.ask("init 127.0.0.1 " + std::to_string(freePort())).value_or("hung"),
            "init ready=0 error=the endpoint's core did not take wirelatch's handler for the "
            "messages it does not know (system_error(unexpected_message)), so no bound on what "
            "is kept for peers would hold");
  EXPECT_EQ(p.ask("sockets").value_or("hung"), "sockets 0");
  EXPECT_EQ(p.ask("publish wl_x wl/core x").value_or("hung"), "published");
  EXPECT_EQ(p.ask("fini", 15s).value_or("fini hung"), "fini done");
  expectQuietEnd(p);
}

// --- forwarding ----------------------------------------------------------------------

// One peer must not be able to publish to another through the library.
TEST(Forwarding, EndpointDoesNotRelayBetweenPeers) {
  Hosted lib = hostLibrary({});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  Peer listener(PeerSsl::plain(), {"wl/relay"});
  Peer sender(PeerSsl::plain(), {"wl/unrelated"});
  ASSERT_TRUE(listener.connect(lib.port).connected);
  ASSERT_TRUE(sender.connect(lib.port).connected);
  // Once the library's own event arrives, the listener's subscription is known
  // to the library's endpoint, which is all a relay would need.
  auto own = listener.receiveWhile(publisher(*lib.probe, "wl_own", "wl/relay", "lib"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->name, "wl_own");
  // Addressed to the library's endpoint itself, so the sender hands it over
  // whatever that endpoint subscribes to.
  auto peers = sender.endpoint().peers();
  ASSERT_EQ(peers.size(), 1u);
  auto relayed = listener.receiveWhile(
      [&] {
        sender.endpoint().publish(
            peers[0].peer, "wl/relay", broker::zeek::Event("wl_relayed", {std::string("peer")}));
        sender.endpoint().publish(
            "wl/relay", broker::zeek::Event("wl_relayed", {std::string("peer")}));
      },
      2s);
  EXPECT_FALSE(relayed) << "relayed " << relayed->name;
  expectCleanShutdown(*lib.probe);
}

// --- Zeek's own peer library -----------------------------------------------------------

// A Python peer that has peered and received a first event.
struct ReceivingPeer {
  std::unique_ptr<Child> child;
  bool peered = false;
  std::optional<std::string> first;  // the first line after "peered"
};

// Starts the Python peer of `argv` and, once it has peered, calls `publish`,
// reading for `each` after each call, until the peer prints a line. Every
// wait ends on what a peer says: a Python peer ends by itself within its
// time (argv[4]). Broker now and then leaves a peering stuck for good (see
// Peer): when the latest peer has not peered, or has printed nothing since,
// within Peer::kRepeerAfter, a fresh one is started beside it (three at the
// most, none killed, since a slow one may come through yet), and the first
// of them to print a line after peering is the one returned; the others are
// killed.
ReceivingPeer startReceivingPeer(const std::vector<std::string>& argv,
                                 const std::function<void()>& publish,
                                 std::chrono::milliseconds each,
                                 const ChildOptions& options = {}) {
  using Clock = std::chrono::steady_clock;
  struct Try {
    std::unique_ptr<Child> child;
    bool peered = false, ended = false;
  };
  constexpr std::size_t kTries = 3;
  std::vector<Try> tries;
  Clock::time_point freshAt;
  auto start = [&] {
    tries.push_back({std::make_unique<Child>(argv, Env{}, options)});
    freshAt = Clock::now() + Peer::kRepeerAfter;
  };
  start();
  ReceivingPeer p;
  std::size_t winner = 0;
  for (;;) {
    bool alive = false, anyPeered = false;
    for (const auto& t : tries) {
      alive = alive || !t.ended;
      anyPeered = anyPeered || (t.peered && !t.ended);
    }
    if (!alive && tries.size() == kTries) break;
    if ((!alive || Clock::now() >= freshAt) && tries.size() < kTries) start();
    if (anyPeered) publish();
    const auto slice = (anyPeered ? each : std::chrono::milliseconds(100)) / tries.size();
    for (std::size_t i = 0; i < tries.size() && !p.first; ++i) {
      Try& t = tries[i];
      if (t.ended) continue;
      auto line = t.child->readLine(slice);
      if (!line) {
        t.ended = t.child->outputClosed();
      } else if (t.peered) {
        p.first = std::move(line);
        winner = i;
      } else if (*line == "peered") {
        t.peered = true;
        p.peered = true;
        if (i + 1 == tries.size()) freshAt = Clock::now() + Peer::kRepeerAfter;
      } else {
        t.ended = true;  // it could not peer
      }
    }
    if (p.first) break;
  }
  for (std::size_t i = 0; i < tries.size(); ++i)
    if (!p.first || i != winner) ::kill(tries[i].child->pid(), SIGKILL);
  if (p.first) p.child = std::move(tries[winner].child);
  else p.child = std::move(tries.back().child);
  return p;
}

TEST(PythonPeer, ReceivesTheEvent) {
  Hosted lib = hostLibrary({});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  ReceivingPeer py = startReceivingPeer(
      {"/usr/bin/python3", WIRELATCH_PYTHON_PEER, std::to_string(lib.port), "wl/python", "20"},
      [&] { lib.probe->ask("publish wl_py wl/python from-wirelatch"); }, 200ms);
  ASSERT_TRUE(py.peered) << "the Python peer did not peer";
  ASSERT_TRUE(py.first) << "the Python peer received nothing";
  EXPECT_EQ(*py.first, "event\twl/python\twl_py\tstr:from-wirelatch");
  EXPECT_TRUE(py.child->finish(30s));
  expectCleanShutdown(*lib.probe);
}

// --- clients that are not Broker peers -------------------------------------------

struct TailCase {
  const char* name;
  std::function<Env()> env;
  bool certificate;  // the Python peer shows the client certificate of the CA
  friend void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }
};

class LastEvents : public testing::TestWithParam<TailCase> {};

// Has the library in `probe` listen on a free loopback port, again when
// another test took the port between the look-up and the listen; the last
// init's answer, and the port in `port`.
std::string initOnFreePort(Probe& probe, uint16_t& port) {
  std::string init;
  for (int attempt = 0; attempt < 5 && init != "init ready=1 error="; ++attempt) {
    if (attempt > 0) probe.ask("fini");
    port = freePort();
    init = probe.ask("init 127.0.0.1 " + std::to_string(port)).value_or("hung");
  }
  return init;
}

// A host that publishes its last events and calls fini at once: the peer
// gets every one of them, in order. The peer library sends what it has
// fewer of than a full batch only a moment later, so fini must let it.
TEST_P(LastEvents, ReachAPeerSubscribedBeforehand) {
  constexpr int kRounds = 20;
  constexpr std::size_t kTail = 5;
  Probe probe(GetParam().env(), ChildOptions{true, {}});
  // Each peer ends by itself once its endpoint has gone; the next round
  // does not wait for that.
  std::vector<std::unique_ptr<Child>> peers;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    uint16_t port = 0;
    ASSERT_EQ(initOnFreePort(probe, port), "init ready=1 error=");
    std::vector<std::string> argv = {"/usr/bin/python3", WIRELATCH_PYTHON_PEER,
                                     std::to_string(port), "wl/tail", "30", "tail"};
    if (GetParam().certificate)
      argv.insert(argv.end(), {certs().a.clientCert, certs().a.clientKey, certs().a.ca});
    // The peer's subscription has reached the endpoint once an event of it
    // comes back.
    ReceivingPeer ready = startReceivingPeer(
        argv, [&] { probe.ask("publish wl_ready wl/tail r"); }, 100ms);
    Child& py = *peers.emplace_back(std::move(ready.child));
    ASSERT_TRUE(ready.peered) << "the Python peer did not peer";
    ASSERT_TRUE(ready.first) << "the Python peer received nothing";
    std::optional<std::string> line;
    // The last events and fini in one go, as a host that ends does.
    std::string burst;
    for (std::size_t i = 1; i <= kTail; ++i) burst += "publish wl_tail wl/tail " + std::to_string(i) + "\n";
    ASSERT_TRUE(probe.send(burst + "fini"));
    for (std::size_t i = 0; i < kTail; ++i) ASSERT_EQ(probe.readLine(30s).value_or("hung"), "published");
    ASSERT_EQ(probe.readLine(30s).value_or("fini hung"), "fini done");
    // Up to the last of them, or until the peer has seen the endpoint go
    // and taken all that came before (it ends by itself within its 30 s).
    std::vector<std::string> tail;
    while (tail.size() < kTail && (line = py.readLine(60s)) && *line != "gone") {
      ASSERT_EQ(line->rfind("event\twl/tail\t", 0), 0u) << *line;
      if (line->find("\twl_tail\t") != std::string::npos)
        tail.push_back(line->substr(line->rfind(':') + 1));
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  }
  for (auto& py : peers) EXPECT_TRUE(py->finish(30s));
  expectQuietEnd(probe);
}

INSTANTIATE_TEST_SUITE_P(
    PythonPeer, LastEvents,
    testing::Values(TailCase{"Plain", [] { return Env{}; }, false},
                    TailCase{"AuthenticatedSsl", authEnv, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- peers that fall behind, and peers that are not there -------------------------

// A Python peer in "count" mode (see python_peer.py) and what it has said.
class Counter {
 public:
  explicit Counter(std::unique_ptr<Child> child) : child_(std::move(child)) {}

  // Reads what the peer says until `done` holds, the peer has gone or
  // fallen silent, or `limit` has passed; whether `done` holds.
  bool readUntil(const std::function<bool(const Counter&)>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(*this) && !gone) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto line = child_->readLine(left);
      if (!line) break;
      take(*line);
    }
    return done(*this);
  }
  // Until it has counted `n` events.
  bool until(std::size_t n, std::chrono::milliseconds limit) {
    return readUntil([n](const Counter& c) { return c.count >= n; }, limit);
  }
  // Until its endpoint has seen the connection end.
  bool untilGone(std::chrono::milliseconds limit) {
    return readUntil([](const Counter& c) { return c.gone; }, limit);
  }

  Child& child() { return *child_; }

  std::size_t count = 0;
  long long first = -1, last = -1;
  std::vector<std::string> gaps;
  bool gone = false;

 private:
  void take(const std::string& line) {
    long long a = 0, b = 0;
    std::size_t n = 0;
    if (std::sscanf(line.c_str(), "count %zu last %lld", &n, &a) == 2) {
      count = n;
      last = a;
    } else if (std::sscanf(line.c_str(), "first %lld", &a) == 1) {
      first = a;
    } else if (std::sscanf(line.c_str(), "gap %lld after %lld", &a, &b) == 2) {
      gaps.push_back(line);
    } else if (line == "gone") {
      gone = true;
    }
  }

  std::unique_ptr<Child> child_;
};

std::vector<std::string> counterArgv(uint16_t port, const std::string& topic) {
  return {"/usr/bin/python3", WIRELATCH_PYTHON_PEER, std::to_string(port), topic, "100", "count"};
}

// A count peer of the library on `lib` that has received an event of `topic`;
// the tests stop such peers, so each is in a process group of its own.
std::unique_ptr<Counter> readyCounter(Hosted& lib, const std::string& topic) {
  ChildOptions options;
  options.ownProcessGroup = true;
  ReceivingPeer p = startReceivingPeer(
      counterArgv(lib.port, topic), [&] { lib.probe->ask("publish wl_ready " + topic + " r"); },
      200ms, options);
  if (!p.peered || p.first.value_or("") != "ready") return nullptr;
  return std::make_unique<Counter>(std::move(p.child));
}

// Publishes the values first, first + 1, ... (n of them, each with `pad`
// bytes behind it) to `topic` through the probe.
void publishMany(Probe& p, const std::string& topic, std::size_t first, std::size_t n,
                 std::size_t pad = 0) {
  ASSERT_EQ(p.ask("publish-many " + std::to_string(n) + " wl_n " + topic + " " +
                      std::to_string(first) + " " + std::to_string(pad),
                  60s)
                .value_or("hung"),
            "published " + std::to_string(n));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) ++n;
  return n;
}

struct StallCase {
  const char* name;
  std::size_t events;  // published in all
  std::size_t before;  // taken by every peer before one is stopped
  std::size_t pad;     // bytes of each event's value besides its number
  friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class StalledPeer : public testing::TestWithParam<StallCase> {};

// Three peers subscribe to one topic and one of them is stopped (SIGSTOP):
// the other two get every event published, in order, at their own pace, as
// three peers that all take what they are sent do; and fini, with the
// stopped one still there, ends its connection rather than waiting for it,
// so the teardown ends in time.
TEST_P(StalledPeer, CostsOnlyItself) {
  const StallCase& c = GetParam();
  const std::string topic = "wl/stalled";
  Hosted lib = hostLibrary({}, ChildOptions{true, {}});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  std::vector<std::unique_ptr<Counter>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(readyCounter(lib, topic));
    ASSERT_TRUE(peers.back()) << "peer " << i << " did not peer or received nothing";
  }
  if (c.before > 0) {
    publishMany(*lib.probe, topic, 1, c.before, c.pad);
    for (auto& p : peers) ASSERT_TRUE(p->until(c.before, 60s)) << p->count;
  }
  Counter& stopped = *peers[0];
  ASSERT_EQ(::kill(stopped.child().pid(), SIGSTOP), 0);
  publishMany(*lib.probe, topic, c.before + 1, c.events - c.before, c.pad);
  for (std::size_t i = 1; i < peers.size(); ++i) {
    Counter& p = *peers[i];
    EXPECT_TRUE(p.until(c.events, 90s)) << "peer " << i << " got " << p.count;
    EXPECT_EQ(p.first, 1);
    EXPECT_EQ(p.last, static_cast<long long>(c.events));
    EXPECT_TRUE(p.gaps.empty()) << p.gaps.front();
  }
  EXPECT_EQ(lib.probe->ask("fini", 30s).value_or("fini hung"), "fini done");
  ::kill(stopped.child().pid(), SIGCONT);
  const bool gone = stopped.untilGone(30s);
  std::vector<int> exits(peers.size(), 0);
  for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_TRUE(peers[i]->child().finish(30s, &exits[i]));
  // How the stopped peer ended tells a connection left open (it was still
  // there) from a peer that went without a word (its exit or signal).
  EXPECT_TRUE(gone) << "the stopped peer's connection did not end; the peer "
                    << (WIFSIGNALED(exits[0]) ? "was ended by signal " + std::to_string(WTERMSIG(exits[0]))
                                              : "exited with status " + std::to_string(WEXITSTATUS(exits[0])))
                    << " after it said: " << stopped.child().restOfStdout();
  int status = 0;
  ASSERT_TRUE(lib.probe->finish(30s, &status)) << "probe had to be killed";
  const std::string err = lib.probe->capturedStderr();
  EXPECT_EQ(err.find("did not shut down"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    PythonPeers, StalledPeer,
    testing::Values(StallCase{"BeforeTheFirstEvent", 10000, 0, 0},
                    // More than what the connection holds on its way.
                    StallCase{"AfterSomeOfTwoKilobytes", 10000, 1000, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

// A bound in events and bytes; the probe's command that sets it as `kind`
// ("peer-bounds" or "absent-bounds").
struct BoundCase {
  const char* name;
  std::size_t events, bytes;
  std::string command(const std::string& kind) const {
    return kind + " " + std::to_string(events) + " " + std::to_string(bytes);
  }
  friend void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }
};

class FallenBehind : public testing::TestWithParam<BoundCase> {};

// A stopped peer that falls further behind than the bound is unpeered and
// its connection closed, and standard error says so once; the peer that
// takes what it is sent goes on getting every event. What the stopped peer
// is sent counts as much as what waits for it, so it is unpeered however
// much credit it had granted, while the peer that takes what it is sent
// never holds more than a few steps of it (what it has taken and not yet
// acknowledged, and the next step), far below the bound.
TEST_P(FallenBehind, PastTheBoundIsUnpeeredAndLogged) {
  constexpr std::size_t kChunk = 250, kChunks = 32;
  const std::string topic = "wl/behind";
  Hosted lib = hostLibrary({}, ChildOptions{true, {}});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  const std::string bounds = GetParam().command("peer-bounds");
  ASSERT_EQ(lib.probe->ask(bounds).value_or("hung"), bounds);
  auto taking = readyCounter(lib, topic);
  ASSERT_TRUE(taking) << "the first peer did not peer or received nothing";
  auto stopped = readyCounter(lib, topic);
  ASSERT_TRUE(stopped) << "the second peer did not peer or received nothing";
  ASSERT_EQ(::kill(stopped->child().pid(), SIGSTOP), 0);
  // In steps the peer that takes them keeps up with, so that only the
  // stopped one falls behind.
  for (std::size_t i = 0; i < kChunks; ++i) {
    publishMany(*lib.probe, topic, i * kChunk + 1, kChunk);
    ASSERT_TRUE(taking->until((i + 1) * kChunk, 60s)) << taking->count;
  }
  ::kill(stopped->child().pid(), SIGCONT);
  EXPECT_TRUE(stopped->untilGone(30s)) << "the stopped peer was not disconnected";
  EXPECT_LT(stopped->count, kChunks * kChunk);
  publishMany(*lib.probe, topic, kChunks * kChunk + 1, kChunk);
  EXPECT_TRUE(taking->until((kChunks + 1) * kChunk, 60s)) << taking->count;
  EXPECT_EQ(taking->last, static_cast<long long>((kChunks + 1) * kChunk));
  EXPECT_TRUE(taking->gaps.empty()) << taking->gaps.front();
  EXPECT_EQ(lib.probe->ask("fini", 30s).value_or("fini hung"), "fini done");
  EXPECT_TRUE(taking->child().finish(30s));
  EXPECT_TRUE(stopped->child().finish(30s));
  ASSERT_TRUE(lib.probe->finish(30s));
  const std::string err = lib.probe->capturedStderr();
  EXPECT_EQ(occurrences(err, " behind; it is unpeered and its connection closed\n"), 1u) << err;
  EXPECT_EQ(err.rfind("wirelatch: peer 127.0.0.1:", 0), 0u) << err;
}

INSTANTIATE_TEST_SUITE_P(
    PythonPeers, FallenBehind,
    // 8,000 events of some 450 bytes published, in steps of 250.
    testing::Values(BoundCase{"InEvents", 2500, std::size_t{1} << 30},
                    BoundCase{"InBytes", 1000000, 1024 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

// What was sent to a peer is held for it, in its connection, until it takes
// it, as much as what waits in its queue: a peer stopped once it has had an
// event had granted credit for thousands of events, which the endpoint
// would send into its connection outside any bound. With events of 1 MiB it
// is unpeered at the event that takes what it holds past the 64 MiB bound,
// and it has got no more than that once it goes on.
TEST(FallenBehind, WhatWasSentCountsUntilThePeerTakesIt) {
  constexpr std::size_t kMiB = std::size_t{1} << 20, kEvents = 160, kStep = 10;
  const std::string topic = "wl/sent";
  Hosted lib = hostLibrary({}, ChildOptions{true, {}});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  auto stopped = readyCounter(lib, topic);
  ASSERT_TRUE(stopped) << "the peer did not peer or received nothing";
  ASSERT_EQ(::kill(stopped->child().pid(), SIGSTOP), 0);
  for (std::size_t i = 0; i < kEvents; i += kStep) publishMany(*lib.probe, topic, i + 1, kStep, kMiB);
  ::kill(stopped->child().pid(), SIGCONT);
  EXPECT_TRUE(stopped->untilGone(30s)) << "the stopped peer was not disconnected";
  EXPECT_EQ(lib.probe->ask("fini", 30s).value_or("fini hung"), "fini done");
  EXPECT_TRUE(stopped->child().finish(30s));
  ASSERT_TRUE(lib.probe->finish(30s));
  const std::string err = lib.probe->capturedStderr();
  ASSERT_EQ(occurrences(err, " behind; it is unpeered and its connection closed\n"), 1u) << err;
  std::size_t events = 0;
  double mib = 0;
  ASSERT_EQ(std::sscanf(err.c_str() + err.find(" fell "), " fell %zu events (%lf MiB) behind", &events, &mib), 2)
      << err;
  // Past the bound by less than the event that took it there, whatever had
  // been sent of it.
  EXPECT_GE(mib, 64.0) << err;
  EXPECT_LT(mib, 65.0) << err;
  EXPECT_GE(events, 64u) << err;
  EXPECT_LE(stopped->count, 64u);
}

class AbsentPeers : public testing::TestWithParam<BoundCase> {};

// What is published while no peer is there is kept up to the bound, the
// oldest dropped first and counted on standard error; the peer that comes
// next gets what was kept, in order, and then what is published after.
TEST_P(AbsentPeers, KeepTheNewestUpToTheBound) {
  constexpr std::size_t kPublished = 20000, kAfter = 10;
  const std::string topic = "wl/absent";
  const BoundCase& c = GetParam();
  Probe probe({}, ChildOptions{true, {}});
  std::unique_ptr<Counter> late;
  // What was kept goes to the first peering there is: one that Broker
  // leaves stuck takes it with it, and the round is made again.
  for (int round = 0; round < 3 && !late; ++round) {
    if (round > 0) {
      ASSERT_EQ(probe.ask("fini", 30s).value_or("fini hung"), "fini done");
    }
    uint16_t port = 0;
    ASSERT_EQ(initOnFreePort(probe, port), "init ready=1 error=");
    const std::string bounds = c.command("absent-bounds");
    ASSERT_EQ(probe.ask(bounds).value_or("hung"), bounds);
    publishMany(probe, topic, 1, kPublished);
    auto peer = std::make_unique<Counter>(std::make_unique<Child>(counterArgv(port, topic), Env{}));
    ASSERT_EQ(peer->child().readLine(60s).value_or("nothing"), "peered");
    // A stuck peering gets nothing at all; one that gets the first event
    // gets the rest at the peer's pace.
    if (peer->readUntil([](const Counter& p) { return p.first >= 0; }, Peer::kRepeerAfter) &&
        peer->readUntil([&](const Counter& p) { return p.last == static_cast<long long>(kPublished); },
                        60s))
      late = std::move(peer);
    else
      ::kill(peer->child().pid(), SIGKILL);
  }
  ASSERT_TRUE(late) << "no peer received what was kept";
  const std::size_t kept = late->count;
  EXPECT_EQ(late->first, static_cast<long long>(kPublished - kept + 1));
  if (c.events < kPublished) {
    EXPECT_EQ(kept, c.events);
  } else {
    // Each event counts some hundreds of bytes.
    EXPECT_GT(kept, c.bytes / 2048);
    EXPECT_LT(kept, c.bytes / 128);
  }
  publishMany(probe, topic, kPublished + 1, kAfter);
  EXPECT_TRUE(late->until(kept + kAfter, 30s)) << late->count;
  EXPECT_EQ(late->last, static_cast<long long>(kPublished + kAfter));
  EXPECT_TRUE(late->gaps.empty()) << late->gaps.front();
  EXPECT_EQ(probe.ask("fini", 30s).value_or("fini hung"), "fini done");
  EXPECT_TRUE(late->child().finish(30s));
  ASSERT_TRUE(probe.finish(30s));
  const std::string err = probe.capturedStderr();
  EXPECT_NE(err.find("wirelatch: " + std::to_string(kPublished - kept) +
                     " events published while no peer was there were dropped, the oldest first"),
            std::string::npos)
      << err;
}

INSTANTIATE_TEST_SUITE_P(
    PythonPeer, AbsentPeers,
    testing::Values(BoundCase{"InEvents", 1000, std::size_t{1} << 30},
                    BoundCase{"InBytes", 1000000, 512 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

// Connects, sends `bytes` and gives the endpoint a moment to answer or hang up.
void sendRaw(uint16_t port, const std::string& bytes) {
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  pollfd pfd{fd, POLLIN, 0};
  ::poll(&pfd, 1, 300);
  ::close(fd);
}

class Garbage : public testing::TestWithParam<DeliveryCase> {};

TEST_P(Garbage, DoesNotEndTheHostAndPeersStillReceive) {
  Hosted lib = hostLibrary(GetParam().env());
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  const std::vector<std::string> inputs = {
      junk, std::string(64, '\0'),
      // A length field far beyond anything sane.
      std::string("\xff\xff\xff\xff\x01\x00\x00\x00", 8) + std::string(56, 'A'),
      // The start of a TLS ClientHello that never finishes.
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)};
  for (const auto& in : inputs) sendRaw(lib.port, in);
  Peer peer(GetParam().peer(), {"wl/garbage"});
  auto c = peer.connect(lib.port);
  ASSERT_TRUE(c.connected) << c.error;
  auto got = peer.receiveWhile(publisher(*lib.probe, "wl_after", "wl/garbage", "ok"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "wl_after");
  expectCleanShutdown(*lib.probe);
}

INSTANTIATE_TEST_SUITE_P(
    Input, Garbage,
    testing::Values(DeliveryCase{"Plain", [] { return Env{}; }, PeerSsl::plain},
                    DeliveryCase{"Ssl", sslEnv, PeerSsl::anonymous}),
    [](const auto& info) { return std::string(info.param.name); });

// --- peers that lie ------------------------------------------------------------------
//
// The peer library itself ends the process on some frames from any peer that
// reaches its message handling (see wirelatch/README.md). What is ours: with
// certificate authentication no peer without a certificate of the CA gets
// that far, and the host's streams and teardown stay the host's.

struct HostileCase {
  const char* name;
  const char* tls;   // hostile_peer.py's TLS mode; "othercert": a certificate of another CA
  const char* send;  // what it sends
  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
};

// Runs the raw peer against `port` and returns its output lines.
std::vector<std::string> runHostilePeer(uint16_t port, const std::string& tls, const std::string& send) {
  std::vector<std::string> argv = {"/usr/bin/python3", WIRELATCH_HOSTILE_PEER, std::to_string(port)};
  if (tls == "othercert" || tls == "cert" || tls == "trickle") {
    const Certs& c = tls == "othercert" ? certs().b : certs().a;
    argv.insert(argv.end(), {tls == "trickle" ? "trickle" : "cert", send, c.clientCert, c.clientKey});
  } else {
    argv.insert(argv.end(), {tls, send});
  }
  Child py(argv, {});
  std::vector<std::string> lines;
  while (auto line = py.readLine(30s)) lines.push_back(*line);
  EXPECT_TRUE(py.finish(10s));
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + " | ";
  return all;
}

class Unauthenticated : public testing::TestWithParam<HostileCase> {};

// The endpoint answers every peer that reaches its message handling with its
// own handshake first; these peers never see it, the host lives on, holds
// no announced payload in memory, and serves its real peer.
TEST_P(Unauthenticated, PeerNeverReachesTheMessageHandling) {
  Hosted lib = hostLibrary(authEnv());
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  auto lines = runHostilePeer(lib.port, GetParam().tls, GetParam().send);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.rfind("greeting", 0), std::string::npos) << joined(lines);
  const std::string& last = lines.back();
  EXPECT_TRUE(last.rfind("tls refused", 0) == 0 || last.rfind("closed", 0) == 0 || last == "open")
      << joined(lines);
  EXPECT_EQ(lib.probe->ask("publish wl_alive wl/elsewhere x").value_or("hung"), "published");
  long kib = residentKiB(lib.probe->pid());
  EXPECT_GT(kib, 0);
  EXPECT_LT(kib, 1024 * 1024) << "KiB resident after the peer";
  Peer peer(clientOf(certs().a), {"wl/hostile"});
  auto c = peer.connect(lib.port);
  ASSERT_TRUE(c.connected) << c.error;
  auto got = peer.receiveWhile(publisher(*lib.probe, "wl_after", "wl/hostile", "ok"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "wl_after");
  expectCleanShutdown(*lib.probe);
}

INSTANTIATE_TEST_SUITE_P(
    AuthenticatedEndpoint, Unauthenticated,
    testing::Values(HostileCase{"PlainCrashFrame", "none", "crash"},
                    HostileCase{"PlainHugeHeader", "none", "huge"},
                    HostileCase{"PlainHalfHeader", "none", "half"},
                    HostileCase{"TlsWithoutCertificateCrashFrame", "nocert", "crash"},
                    HostileCase{"TlsWithoutCertificateHugeHeader", "nocert", "huge"},
                    HostileCase{"AnonymousTlsCrashFrame", "anon", "crash"},
                    HostileCase{"CertificateOfAnotherCaCrashFrame", "othercert", "crash"}),
    [](const auto& info) { return std::string(info.param.name); });

struct WaitingCase {
  const char* name;
  std::function<Env()> env;
  const char* tls;  // hostile_peer.py's TLS mode: "none" sends nothing at all
  std::function<PeerSsl()> peer;  // a real peer of the endpoint
  friend void PrintTo(const WaitingCase& c, std::ostream* os) { *os << c.name; }
};

class WaitingInTheHandshake : public testing::TestWithParam<WaitingCase> {};

// A connection that never finishes its TLS handshake waits for the peer
// without keeping a core busy, and the endpoint ends it once its handshake
// is overdue; real peers are served meanwhile and after.
TEST_P(WaitingInTheHandshake, CostsNoCoreAndIsClosedWhenOverdue) {
  Hosted lib = hostLibrary(GetParam().env(), ChildOptions{true, {}});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  ASSERT_EQ(lib.probe->ask("handshake-limit 1500").value_or("hung"), "handshake 1500");
  const double cpuBefore = cpuSeconds(lib.probe->pid());
  const auto start = std::chrono::steady_clock::now();
  auto lines = runHostilePeer(lib.port, GetParam().tls, "silent");
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
  const double cpu = cpuSeconds(lib.probe->pid()) - cpuBefore;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("closed", 0), 0u) << joined(lines);
  EXPECT_LT(cpu, 0.25 * waited.count()) << cpu << " s of CPU in " << waited.count() << " s";
  // The real peer's handshake is not the one that is to be overdue, however
  // long a loaded machine makes it take.
  ASSERT_EQ(lib.probe->ask("handshake-limit 600000").value_or("hung"), "handshake 600000");
  Peer peer(GetParam().peer(), {"wl/waiting"});
  auto c = peer.connect(lib.port);
  ASSERT_TRUE(c.connected) << c.error;
  ASSERT_TRUE(peer.receiveWhile(publisher(*lib.probe, "wl_after", "wl/waiting", "ok")));
  expectCleanShutdown(*lib.probe);
  EXPECT_EQ(lib.probe->capturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    TlsEndpoint, WaitingInTheHandshake,
    testing::Values(
        WaitingCase{"AuthenticatedSilentTcp", authEnv, "none", [] { return clientOf(certs().a); }},
        WaitingCase{"AuthenticatedFirstMessageOnly", authEnv, "hello",
                    [] { return clientOf(certs().a); }},
        // What the kernel holds of it wakes no one until the rest comes.
        WaitingCase{"AuthenticatedPartOfFirstMessage", authEnv, "parthello",
                    [] { return clientOf(certs().a); }},
        WaitingCase{"AnonymousSilentTcp", sslEnv, "none", PeerSsl::anonymous}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailedCase {
  const char* name;
  std::function<Env()> env;
  const char* tls;
  const char* send;
  friend void PrintTo(const FailedCase& c, std::ostream* os) { *os << c.name; }
};

class FailedHandshake : public testing::TestWithParam<FailedCase> {};

// A connection whose handshake has failed is closed then and there, long
// before its handshake would be overdue, and its descriptor goes back; a
// peer that goes on sending has nobody reading what it sends.
TEST_P(FailedHandshake, IsClosedAtOnce) {
  Hosted lib = hostLibrary(GetParam().env(), ChildOptions{true, {}});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  ASSERT_EQ(lib.probe->ask("handshake-limit 60000").value_or("hung"), "handshake 60000");
  // Sockets only: the endpoint's printer thread opens the file its output
  // goes to by itself, some time after init, on a loaded machine even after
  // this count. The listener is one.
  const int idle = socketsOf(*lib.probe);
  ASSERT_GT(idle, 0);
  // The peer waits up to 30 s for the end.
  auto lines = runHostilePeer(lib.port, GetParam().tls, GetParam().send);
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  EXPECT_TRUE(last.rfind("closed", 0) == 0 || last.rfind("tls refused", 0) == 0) << joined(lines);
  int sockets = socketsOf(*lib.probe);
  for (int i = 0; i < 100 && sockets > idle; ++i) {
    std::this_thread::sleep_for(100ms);
    sockets = socketsOf(*lib.probe);
  }
  EXPECT_LE(sockets, idle) << "the connection's descriptor is still open";
  expectCleanShutdown(*lib.probe);
  EXPECT_EQ(lib.probe->capturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    TlsEndpoint, FailedHandshake,
    testing::Values(
        FailedCase{"RandomBytes", authEnv, "none", "random"},
        FailedCase{"HandshakeRecordByteThenGarbage", authEnv, "none", "tlsjunk"},
        FailedCase{"PlainBrokerHeader", authEnv, "none", "crash"},
        FailedCase{"NoCertificate", authEnv, "nocert", "silent"},
        FailedCase{"CertificateOfAnotherCa", authEnv, "othercert", "silent"},
        FailedCase{"AnonymousRandomBytes", sslEnv, "none", "random"},
        FailedCase{"AnonymousPeerWithoutAnonymousCiphers", sslEnv, "nocert", "silent"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- TLS records longer than a record may be ------------------------------------------

// What the endpoint sends on `fd` until it ends the connection, `until`
// holds of what came, or `limit` passes.
std::string readFrom(int fd, std::chrono::milliseconds limit,
                     const std::function<bool(const std::string&)>& until = nullptr) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!(until && until(got))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The description of the first alert among the TLS records `bytes` holds,
// or -1 when none does.
int firstAlert(const std::string& bytes) {
  for (std::size_t at = 0; at + 5 <= bytes.size();) {
    const auto* r = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const std::size_t len = (std::size_t{r[3]} << 8) | r[4];
    if (r[0] == 21 && len >= 2 && at + 7 <= bytes.size()) return r[6];
    at += 5 + len;
  }
  return -1;
}

struct LengthCase {
  const char* name;
  std::function<Env()> env;
  std::size_t length;  // of the record's body
  bool second;         // after a whole ClientHello, else the first record
  int alert;           // the description of the alert that answers it
  friend void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }
};

class RecordLength : public testing::TestWithParam<LengthCase> {};

// A handshake record longer than a record may be is answered with the
// alert that says so (record_overflow, 22) before the connection closes; a
// first record of the longest length is read, and its content answered.
TEST_P(RecordLength, PastTheLimitDrawsRecordOverflow) {
  const LengthCase& c = GetParam();
  Hosted lib = hostLibrary(c.env(), ChildOptions{true, {}});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  int fd = connectLoopback(lib.port);
  ASSERT_GE(fd, 0);
  std::string record = {'\x16', '\x03', '\x03', static_cast<char>(c.length >> 8),
                        static_cast<char>(c.length & 0xff)};
  if (c.second) {
    const std::string hello = clientHello(TLS1_2_VERSION);
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    // Up to the server's ServerHelloDone.
    const std::string done("\x0e\x00\x00\x00", 4);
    const std::string flight = readFrom(fd, 20s, [&](const std::string& got) {
      return got.size() >= done.size() && got.compare(got.size() - done.size(), done.size(), done) == 0;
    });
    ASSERT_EQ(firstAlert(flight), -1);
    ASSERT_GE(flight.size(), done.size());
    record += std::string(c.length, '\0');
  } else {
    // A ClientHello message that fills the record, of zeros.
    const std::size_t message = c.length - 4;
    record += {'\x01', static_cast<char>(message >> 16), static_cast<char>(message >> 8),
               static_cast<char>(message & 0xff)};
    record += std::string(message, '\0');
  }
  ASSERT_EQ(::send(fd, record.data(), record.size(), MSG_NOSIGNAL), static_cast<ssize_t>(record.size()));
  const std::string reply = readFrom(fd, 20s);
  ::close(fd);
  EXPECT_EQ(firstAlert(reply), c.alert) << reply.size() << " bytes came back";
  expectCleanShutdown(*lib.probe);
  EXPECT_EQ(lib.probe->capturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    TlsEndpoint, RecordLength,
    testing::Values(
        // A ClientHello of zeros cannot be decoded (decode_error).
        LengthCase{"FirstOfTheLongestLength", authEnv, 16384, false, 50},
        LengthCase{"FirstOneByteTooLong", authEnv, 16385, false, 22},
        LengthCase{"FirstOfTheLongestAHeaderCanSay", authEnv, 65535, false, 22},
        LengthCase{"AnonymousFirstOneByteTooLong", sslEnv, 16385, false, 22},
        LengthCase{"SecondOneByteTooLong", authEnv, 16385, true, 22},
        LengthCase{"SecondLongerThanAProtectedRecord", authEnv, 18433, true, 22}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReachCase {
  const char* name;
  std::function<Env()> env;
  const char* tls;
  friend void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }
};

class Reaches : public testing::TestWithParam<ReachCase> {};

// The same raw peer does reach the message handling where nothing or only
// anonymous TLS stands in front of it, and with a certificate of the CA: the
// wirelatch/README.md tells operators which peers can end the process.
TEST_P(Reaches, TheEndpointsHandshake) {
  Hosted lib = hostLibrary(GetParam().env());
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  // However long a loaded machine makes the handshake take, it is not to be
  // overdue here.
  ASSERT_EQ(lib.probe->ask("handshake-limit 600000").value_or("hung"), "handshake 600000");
  auto lines = runHostilePeer(lib.port, GetParam().tls, "greeting");
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  ASSERT_EQ(last.rfind("greeting ", 0), 0u) << joined(lines);
  EXPECT_GE(std::stoi(last.substr(9)), 32) << "a whole header of the peer protocol";
  expectCleanShutdown(*lib.probe);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoint, Reaches,
    testing::Values(ReachCase{"Plain", [] { return Env{}; }, "none"},
                    ReachCase{"AnonymousTls", sslEnv, "anon"},
                    ReachCase{"AuthenticatedWithCertificateOfTheCa", authEnv, "cert"},
                    // Records that arrive a few bytes at a time.
                    ReachCase{"AuthenticatedInSmallPieces", authEnv, "trickle"}),
    [](const auto& info) { return std::string(info.param.name); });

// An actor of the peer library prints any message it has no handler for,
// with the text the peer chose, on the host's standard output.
TEST(StandardStreams, WhatPeersSendIsNeverPrinted) {
  Hosted lib = hostLibrary({}, ChildOptions{true, {}});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  Peer peer(PeerSsl::plain(), {"wl/streams"});
  auto core = peer.endpoint().system().middleman().remote_actor("127.0.0.1", lib.port);
  ASSERT_TRUE(core) << peer.endpoint().system().render(core.error());
  const std::string marker = "wl-peer-chosen-text";
  caf::anon_send(*core, marker);
  caf::anon_send(*core, marker, 42);
  // The peering runs over the same connection after those messages, so an
  // event received means the endpoint has handled them.
  auto c = peer.connect(lib.port);
  ASSERT_TRUE(c.connected) << c.error;
  ASSERT_TRUE(peer.receiveWhile(publisher(*lib.probe, "wl_streams", "wl/streams", "ok")));
  // The teardown ends the endpoint's printing; then both streams are read to
  // their end.
  EXPECT_EQ(lib.probe->ask("fini", 15s).value_or("fini hung"), "fini done");
  int status = 0;
  ASSERT_TRUE(lib.probe->finish(10s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::string out = lib.probe->restOfStdout();
  std::string err = lib.probe->capturedStderr();
  EXPECT_EQ(out.find(marker), std::string::npos) << out;
  EXPECT_EQ(out.find("unexpected message"), std::string::npos) << out;
  EXPECT_EQ(err, "");
}

// A broker.conf in the host's working directory would be read by the peer
// library; this one would keep every Broker peer out.
TEST(Configuration, BrokerConfInTheHostsDirectoryIsIgnored) {
  TempDir dir;
  {
    std::FILE* f = std::fopen((dir.path() + "/broker.conf").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("[middleman]\napp-identifiers=[\"not-broker\"]\n", f);
    std::fclose(f);
  }
  Hosted lib = hostLibrary({}, ChildOptions{false, dir.path()});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  Peer peer(PeerSsl::plain(), {"wl/conf"});
  auto c = peer.connect(lib.port);
  ASSERT_TRUE(c.connected) << c.error;
  ASSERT_TRUE(peer.receiveWhile(publisher(*lib.probe, "wl_conf", "wl/conf", "ok")));
  expectCleanShutdown(*lib.probe);
}

// Broker's teardown waits for every actor of the endpoint to end; when one
// never does, fini still returns, and says so on the standard error stream.
TEST(Shutdown, FiniReturnsWithinItsBoundWhenTheTeardownHangs) {
  Hosted lib = hostLibrary({}, ChildOptions{true, {}});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  ASSERT_EQ(lib.probe->ask("stall").value_or("hung"), "stalled");
  ASSERT_EQ(lib.probe->ask("fini-limit 1000").value_or("hung"), "limit 1000");
  EXPECT_EQ(lib.probe->ask("fini", 60s).value_or("fini hung"), "fini done");
  // The host carries on, and ends, with the teardown still waiting.
  EXPECT_EQ(lib.probe->ask("publish wl_x wl/gone x").value_or("hung"), "published");
  int status = 0;
  EXPECT_TRUE(lib.probe->finish(20s, &status)) << "the host could not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(lib.probe->capturedStderr(),
            "wirelatch: the endpoint did not shut down within 1000 ms; it is left to finish on "
            "its own threads\n");
}

// The teardown does not wait for a connection still in its TLS handshake.
TEST(Shutdown, FiniDoesNotWaitForAHandshakeInProgress) {
  Hosted lib = hostLibrary(authEnv(), ChildOptions{true, {}});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  ASSERT_EQ(lib.probe->ask("fini-limit 3000").value_or("hung"), "limit 3000");
  Child silent({"/usr/bin/python3", WIRELATCH_HOSTILE_PEER, std::to_string(lib.port), "none",
                "silent"},
               {});
  ASSERT_EQ(silent.readLine(30s).value_or("nothing"), "sent 0");
  EXPECT_EQ(lib.probe->ask("fini", 15s).value_or("fini hung"), "fini done");
  EXPECT_EQ(silent.readLine(30s).value_or("nothing").rfind("closed", 0), 0u);
  EXPECT_TRUE(silent.finish(10s));
  expectQuietEnd(*lib.probe);
}

// A peer that peers and leaves over and over, as peers that retry do, keeps
// neither fini waiting nor the port taken: the next init on the same port
// listens at once, and that peer comes back to it.
TEST(Shutdown, APeerThatKeepsComingBackLeavesThePortFree) {
  Hosted lib = hostLibrary({}, ChildOptions{true, {}});
  ASSERT_EQ(lib.initLine, "init ready=1 error=");
  const std::string port = std::to_string(lib.port);
  Child py({"/usr/bin/python3", WIRELATCH_PYTHON_PEER, port, "wl/again", "60", "again"}, {});
  // Reads what the peer says until `want`, for at most `limit`; what it
  // said last instead when it falls silent.
  auto until = [&](const std::string& want, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string said;
    while (said != want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string("nothing");
      said = py.readLine(left).value_or("nothing");
    }
    return said;
  };
  // Each round the endpoint is torn down soon after the peer has peered
  // with it, at another point of the peer's cycle each time; most rounds
  // find the peer's first peering from an endpoint it made afresh after a
  // refusal (beside the endpoints it was refused with), at some points of
  // which the teardown meets it half-way. The next init comes at once.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    if (until("afresh", 2s) != "afresh") {
      ASSERT_EQ(until("peered", 30s), "peered") << "round " << round;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60 * (round % 5)));
    ASSERT_EQ(lib.probe->ask("fini-limit 3000").value_or("hung"), "limit 3000");
    EXPECT_EQ(lib.probe->ask("fini", 15s).value_or("fini hung"), "fini done");
    if (round < kRounds - 1) {
      ASSERT_EQ(lib.probe->ask("init 127.0.0.1 " + port).value_or("hung"), "init ready=1 error=")
          << "round " << round;
    }
  }
  EXPECT_TRUE(py.finish(20s));
  expectQuietEnd(*lib.probe);
}

// Handles released right after they were made leave nothing behind: the
// network loop never lets go of a listener it takes up and closes in one
// turn, unless init waits for it to be taken up.
TEST(Shutdown, HandlesReleasedAtOnceLeaveNoListenerBehind) {
  Probe p({}, ChildOptions{true, {}});
  ASSERT_EQ(p.ask("init 127.0.0.1 0").value_or("hung"), "init ready=1 error=");
  ASSERT_EQ(p.ask("fini").value_or("hung"), "fini done");
  const std::string before = p.ask("fds").value_or("fds hung");
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(p.ask("init 127.0.0.1 0").value_or("hung"), "init ready=1 error=");
    ASSERT_EQ(p.ask("fini").value_or("hung"), "fini done");
  }
  EXPECT_EQ(p.ask("fds").value_or("fds hung"), before);
  expectQuietEnd(p);
}

// --- the C interface without an endpoint -------------------------------------------

TEST(NullHandle, IsAcceptedByEveryFunction) {
  EXPECT_FALSE(wirelatch_ready(nullptr));
  EXPECT_STREQ(wirelatch_get_error(nullptr), "endpoint creation failed");
  wirelatch_publish(nullptr, "e", "t", "v");
  wirelatch_fini(nullptr);
  EXPECT_EQ(wirelatch_init(nullptr, 0), nullptr);
}

// A null string must neither crash nor be published; the next good call works.
TEST(NullArguments, ArePublishedAsNothing) {
  for (const char* v : {"WIRELATCH_ENABLE_SSL", "WIRELATCH_MAX_THREADS",
                        "WIRELATCH_SCHED_POLICY"})
    ::unsetenv(v);
  uint16_t port = 0;
  broker_endpoint_wrapper* h = nullptr;
  for (int attempt = 0; attempt < 5 && !wirelatch_ready(h); ++attempt) {
    wirelatch_fini(h);
    port = freePort();
    h = wirelatch_init("127.0.0.1", port);
  }
  ASSERT_TRUE(wirelatch_ready(h)) << wirelatch_get_error(h);
  Peer peer(PeerSsl::plain(), {"wl/null"});
  ASSERT_TRUE(peer.connect(port).connected);
  auto got = peer.receiveWhile([&] {
    wirelatch_publish(h, nullptr, "wl/null", "v");
    wirelatch_publish(h, "wl_null", nullptr, "v");
    wirelatch_publish(h, "wl_null", "wl/null", nullptr);
    wirelatch_publish(h, "wl_good", "wl/null", "v");
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "wl_good");
  EXPECT_STREQ(wirelatch_get_error(h), "");
  wirelatch_fini(h);
}

}  // namespace

namespace {

// A host may make the handle on one thread and release it on another while
// the first thread lives on; the teardown must not wait for that thread.
TEST(Threads, InitOnOneThreadFiniOnAnother) {
  for (const char* v : {"WIRELATCH_ENABLE_SSL", "WIRELATCH_MAX_THREADS", "WIRELATCH_SCHED_POLICY"})
    ::unsetenv(v);
  uint16_t port = 0;
  broker_endpoint_wrapper* h = nullptr;
  std::promise<void> made, released;
  std::thread maker([&] {
    for (int attempt = 0; attempt < 5 && !wirelatch_ready(h); ++attempt) {
      wirelatch_fini(h);
      port = freePort();
      h = wirelatch_init("127.0.0.1", port);
    }
    made.set_value();
    released.get_future().wait();
  });
  made.get_future().wait();
  EXPECT_TRUE(wirelatch_ready(h)) << wirelatch_get_error(h);
  if (wirelatch_ready(h)) {
    Peer peer(PeerSsl::plain(), {"wl/threads2"});
    EXPECT_TRUE(peer.connect(port).connected);
    EXPECT_TRUE(peer.receiveWhile([&] { wirelatch_publish(h, "wl_t", "wl/threads2", "v"); }));
  }
  testing::internal::CaptureStderr();
  wirelatch_fini(h);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  released.set_value();
  maker.join();
}

}  // namespace

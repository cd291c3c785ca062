// A host process for the library, driven line by line over stdin so that each
// environment case gets a fresh process (the library reads its environment at
// init) and a hung teardown can be killed from outside.
//
//   init ADDR PORT            -> "init ready=<0|1> error=<text>" or "init null"
//   threads                   -> "threads N" (threads of this process)
//   fds                       -> "fds N" (open file descriptors of this process)
//   sockets                   -> "sockets N" (those of them that are sockets)
//   policy                    -> "policy stealing|sharing|unknown"
//   publish NAME TOPIC VALUE  -> "published"
//   publish-many N NAME TOPIC FIRST [PAD]
//                             -> "published N": values FIRST, FIRST+1, ...,
//                                each with ":" and PAD bytes behind it
//   peer-bounds EVENTS BYTES  -> "peer-bounds EVENTS BYTES": how far a peer
//                                may fall behind before it is unpeered
//   absent-bounds EVENTS BYTES
//                             -> "absent-bounds EVENTS BYTES": what is kept
//                                while no peer is there
//   stall                     -> "stalled": an actor in the endpoint that
//                                ignores being told to exit, so that the
//                                endpoint's teardown never ends
//   fini-limit MS             -> "limit MS": how long fini waits for it
//   handshake-limit MS        -> "handshake MS": how long a TLS peer has for
//                                its handshake from now on
//   fini                      -> "fini done"
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <caf/event_based_actor.hpp>
#include <caf/exit_reason.hpp>
#include <caf/policy/work_sharing.hpp>
#include <caf/policy/work_stealing.hpp>
#include <caf/scheduler/coordinator.hpp>

#include "delivery.h"
#include "endpoint.h"
#include "wirelatch/wirelatch.h"

namespace {

// The entries of `dir`; with `linksTo`, only the links whose target begins
// with it.
int countEntries(const char* dir, std::string_view linksTo = {}) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (!linksTo.empty()) {
        char target[64];
        ssize_t len = ::readlinkat(dirfd(d), e->d_name, target, sizeof target);
        if (len <= 0 || !std::string_view(target, static_cast<std::size_t>(len)).starts_with(linksTo))
          continue;
      }
      ++n;
    }
    closedir(d);
  }
  return n;
}

// Ignores being told to exit, so it never ends.
class Stubborn : public caf::event_based_actor {
 public:
  explicit Stubborn(caf::actor_config& cfg) : caf::event_based_actor(cfg) {
    set_exit_handler([](caf::exit_msg&) {});
  }
  caf::behavior make_behavior() override {
    return {[](int) {}};
  }
};

std::string policyOf(broker_endpoint_wrapper* h) {
  if (h == nullptr || !h->endpoint) return "unknown";
  auto* sched = &h->endpoint->system().scheduler();
  if (dynamic_cast<caf::scheduler::coordinator<caf::policy::work_stealing>*>(sched))
    return "stealing";
  if (dynamic_cast<caf::scheduler::coordinator<caf::policy::work_sharing>*>(sched))
    return "sharing";
  return "unknown";
}

// The stalled actor's handle, never let go of, so that the actor lives on
// whatever else lets go of it. Letting go of the last handle would also end
// the actor on the thread that lets go, in a system whose teardown may be
// under way on the teardown's own thread by then (the end of main did so,
// and crashed now and then). Outside the anonymous namespace, so that the
// store to it stays and the leak checker finds the actor held.

}  // namespace

caf::actor* stubborn = nullptr;

int main() {
  broker_endpoint_wrapper* h = nullptr;
  std::string line;
  auto say = [](const std::string& s) { std::cout << s << std::endl; };
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "init") {
      std::string addr;
      unsigned port = 0;
      in >> addr >> port;
      if (addr == "-") addr.clear();
      h = wirelatch_init(addr.c_str(), static_cast<uint16_t>(port));
      if (h == nullptr)
        say("init null");
      else
        say(std::string("init ready=") + (wirelatch_ready(h) ? "1" : "0") +
            " error=" + wirelatch_get_error(h));
    } else if (cmd == "threads") {
      say("threads " + std::to_string(countEntries("/proc/self/task")));
    } else if (cmd == "fds") {
      // Less the one the count itself opens.
      say("fds " + std::to_string(countEntries("/proc/self/fd") - 1));
    } else if (cmd == "sockets") {
      say("sockets " + std::to_string(countEntries("/proc/self/fd", "socket:")));
    } else if (cmd == "policy") {
      say("policy " + policyOf(h));
    } else if (cmd == "publish") {
      std::string name, topic, value;
      in >> name >> topic >> value;
      wirelatch_publish(h, name.c_str(), topic.c_str(), value.c_str());
      say("published");
    } else if (cmd == "publish-many") {
      std::size_t n = 0, pad = 0;
      unsigned long long first = 0;
      std::string name, topic;
      in >> n >> name >> topic >> first >> pad;
      const std::string padding = pad > 0 ? ":" + std::string(pad, 'x') : "";
      for (std::size_t i = 0; i < n; ++i)
        wirelatch_publish(h, name.c_str(), topic.c_str(),
                          (std::to_string(first + i) + padding).c_str());
      say("published " + std::to_string(n));
    } else if (cmd == "peer-bounds" || cmd == "absent-bounds") {
      std::size_t events = 0, bytes = 0;
      in >> events >> bytes;
      if (h != nullptr && h->delivery) {
        auto& b = h->delivery->bounds;
        (cmd == "peer-bounds" ? b.peerEvents : b.absentEvents).store(events);
        (cmd == "peer-bounds" ? b.peerBytes : b.absentBytes).store(bytes);
      }
      say(cmd + " " + std::to_string(events) + " " + std::to_string(bytes));
    } else if (cmd == "stall") {
      if (h != nullptr && h->endpoint)
        stubborn = new caf::actor(h->endpoint->system().spawn<Stubborn>());
      say("stalled");
    } else if (cmd == "fini-limit") {
      long ms = 0;
      in >> ms;
      if (h != nullptr) h->shutdown_limit = std::chrono::milliseconds(ms);
      say("limit " + std::to_string(ms));
    } else if (cmd == "handshake-limit") {
      long ms = 0;
      in >> ms;
      if (h != nullptr) h->handshake_limit->store(ms);
      say("handshake " + std::to_string(ms));
    } else if (cmd == "fini") {
      wirelatch_fini(h);
      h = nullptr;
      say("fini done");
    } else {
      say("unknown command");
    }
  }
  return 0;
}

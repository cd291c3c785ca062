#include "network.h"

#include <caf/atom.hpp>
#include <caf/io/basp_broker.hpp>
#include <caf/io/middleman.hpp>
#include <caf/scoped_actor.hpp>

namespace wirelatch {

namespace {

caf::actor networkBroker(caf::actor_system& system) {
  return system.middleman().named_broker<caf::io::basp_broker>(caf::atom("BASP"));
}

}  // namespace

bool closeNetwork(caf::actor_system& system, std::chrono::milliseconds limit) {
  auto broker = networkBroker(system);
  caf::scoped_actor self{system, true};
  self->monitor(broker);
  // The network broker closes its listeners first, at once, then every
  // connection; the teardown would do the same, but only once every actor
  // of the endpoint has ended, which a peer can put off.
  self->send_exit(broker, caf::exit_reason::user_shutdown);
  bool down = false;
  self->receive([&](const caf::down_msg&) { down = true; }, caf::after(limit) >> [] {});
  return down;
}

}  // namespace wirelatch

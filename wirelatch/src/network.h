// The endpoint's network side that wirelatch sets up itself.
#pragma once

#include <chrono>

#include <caf/actor_system.hpp>

namespace wirelatch {

// Ends the endpoint's network layer ahead of its teardown: the listener
// closes at once (the port is free again), then every peer connection, once
// what is queued for it has gone out. False when it had not ended within
// `limit`.
bool closeNetwork(caf::actor_system& system, std::chrono::milliseconds limit);

}  // namespace wirelatch

// The endpoint's network side that wirelatch sets up itself.
#pragma once

#include <chrono>

#include <caf/actor_system.hpp>

namespace wirelatch {

// Ends the endpoint's network layer ahead of its teardown: the listener
// closes (the port is free again) and so does every peer connection, so that
// nothing a peer does, such as peering again and again, keeps the teardown
// waiting. False when it had not ended within `limit`.
bool closeNetwork(caf::actor_system& system, std::chrono::milliseconds limit);

}  // namespace wirelatch

// The close of the endpoint's network layer ahead of its teardown.
#pragma once

#include <chrono>

#include <caf/actor_system.hpp>

namespace wirelatch {

// How long a peer connection has, once the network layer ends, to send what
// is queued for it; one whose peer does not take it is closed then.
constexpr std::chrono::milliseconds kCloseGrace{200};

// Ends the endpoint's network layer ahead of its teardown: the listener
// closes at once (the port is free again), then every peer connection, once
// what is queued for it has gone out, or after kCloseGrace when its peer
// does not take it. False when the network layer had not ended within
// `limit`.
bool closeNetwork(caf::actor_system& system, std::chrono::milliseconds limit);

}  // namespace wirelatch

// The endpoint's network side that wirelatch sets up itself: its TLS
// listener, and what it asks of the endpoint's network broker.
//
// The TLS listener accepts peers on the endpoint's own network thread, as the
// peer library's TLS layer would, but a connection waiting in its TLS
// handshake waits for the peer without keeping that thread busy (and holds
// no session state of OpenSSL until its ClientHello is in whole), is closed
// once its handshake is overdue, and at once when its handshake fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <caf/actor.hpp>
#include <caf/actor_system.hpp>
#include <caf/expected.hpp>
#include <caf/io/fwd.hpp>
#include <caf/node_id.hpp>

namespace wirelatch {

class TlsContext;

// How long a connection may take from its accept to the end of its TLS
// handshake; the handle keeps it, tests shorten it.
using HandshakeLimit = std::shared_ptr<std::atomic<std::chrono::milliseconds::rep>>;

// Listens on `address` (empty: every address) and `port` with address
// reuse, and hands each connection to the endpoint's network layer, which
// speaks to `core` as it would to any peer, but sees the peer's bytes only
// once its TLS handshake has succeeded. The bound port, or the network
// layer's error.
caf::expected<uint16_t> listenTls(caf::actor_system& system, const caf::actor& core,
                                  std::shared_ptr<TlsContext> context, uint16_t port,
                                  const char* address, HandshakeLimit limit);

// Waits until the endpoint's network loop has taken up everything handed to
// it so far, a new listener among it. A listener closed in the same turn of
// the loop as it is taken up is never let go of (the loop drops both
// requests), so that a handle released right after it was made would leave
// its listener behind. False when that took longer than `limit`.
bool settleNetwork(caf::actor_system& system, std::chrono::milliseconds limit);

// Closes the connection to the peer `node` on the network thread, without
// sending what is queued for it, and then calls `closed` there with the
// peer's address ("unknown address" when it has none; not called when there
// is no such connection, or the network layer has ended).
void disconnectPeer(caf::actor_system& system, const caf::node_id& node,
                    std::function<void(const std::string& address)> closed);

// The endpoint's network broker, which holds its listeners and its peers'
// connections.
caf::actor networkBroker(caf::actor_system& system);

// The network broker, when it still runs; only on the network thread.
caf::io::basp_broker* runningBroker(const caf::actor& broker);

}  // namespace wirelatch

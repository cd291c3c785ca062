// The connections of one TLS listener whose handshake is not over, each
// with the time it is due; a timer on the network loop closes those overdue,
// and drops those whose handshake has ended.
#pragma once

#include <chrono>
#include <vector>

#include <caf/intrusive_ptr.hpp>
#include <caf/io/network/acceptor_manager.hpp>
#include <caf/io/network/default_multiplexer.hpp>
#include <caf/io/network/event_handler.hpp>

#include "tlsstream.h"

namespace wirelatch {

// Only the network thread touches it.
class HandshakeWatch final : public net::event_handler, public HandshakeObserver {
 public:
  using Clock = std::chrono::steady_clock;

  // `owner`: the doorman this watch belongs to.
  HandshakeWatch(net::default_multiplexer& mpx, net::acceptor_manager* owner);

  void add(caf::intrusive_ptr<TlsScribe> scribe, Clock::time_point due);

  // Aborts every handshake still going on and leaves the loop.
  void closeAll();

  void handle_event(net::operation op) override;
  void removed_from_loop(net::operation op) override;
  void graceful_shutdown() override {}

 private:
  struct Pending {
    Clock::time_point due;
    caf::intrusive_ptr<TlsScribe> scribe;
  };

  // Has the timer go off on the loop's next turn: a handshake has ended
  // before its time.
  void handshakeFailed() override;
  // Forgets connections whose handshake is over, and aborts those due by `now`.
  void settle(Clock::time_point now);
  void arm();
  void leave();

  std::vector<Pending> pending_;
  net::acceptor_manager* owner_;
  caf::intrusive_ptr<net::acceptor_manager> keepOwner_;
  bool registered_ = false;
};

}  // namespace wirelatch

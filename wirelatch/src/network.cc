#include "network.h"

#include <sys/socket.h>

#include <future>
#include <set>
#include <utility>

#include <caf/atom.hpp>
#include <caf/detail/socket_guard.hpp>
#include <caf/io/basp_broker.hpp>
#include <caf/io/middleman.hpp>
#include <caf/io/network/default_multiplexer.hpp>
#include <caf/io/network/doorman_impl.hpp>
#include <caf/scoped_actor.hpp>
#include <caf/send.hpp>

#include "handshakewatch.h"
#include "tlscontext.h"
#include "tlsstream.h"

namespace wirelatch {

namespace net = caf::io::network;

namespace {

// The TLS listener: each connection it accepts gets a session of its own
// and goes to the network broker as a scribe of ours, held by the watch
// until its handshake is over.
class TlsDoorman final : public net::doorman_impl {
 public:
  TlsDoorman(net::default_multiplexer& mpx, net::native_socket fd,
             std::shared_ptr<const TlsContext> context, HandshakeLimit limit)
      : doorman_impl(mpx, fd), context_(std::move(context)), limit_(std::move(limit)),
        watch_(mpx, this) {}

  bool new_connection() override {
    if (detached()) return false;
    auto& mpx = acceptor_.backend();
    net::native_socket fd = acceptor_.accepted_socket();
    caf::detail::socket_guard guard{fd};
    net::nonblocking(fd, true);
    SSL* ssl = context_->accept(fd);
    if (ssl == nullptr) return false;
    auto scribe = caf::make_counted<TlsScribe>(mpx, fd, context_, ssl);
    guard.release();
    watch_.add(scribe, HandshakeWatch::Clock::now() + std::chrono::milliseconds(limit_->load()));
    auto hdl = scribe->hdl();
    parent()->add_scribe(std::move(scribe));
    return doorman::new_connection(&mpx, hdl);
  }

  void graceful_shutdown() override {
    watch_.closeAll();
    doorman_impl::graceful_shutdown();
  }

 private:
  std::shared_ptr<const TlsContext> context_;
  HandshakeLimit limit_;
  HandshakeWatch watch_;
};

}  // namespace

caf::actor networkBroker(caf::actor_system& system) {
  return system.middleman().named_broker<caf::io::basp_broker>(caf::atom("BASP"));
}

caf::io::basp_broker* runningBroker(const caf::actor& broker) {
  auto* b = dynamic_cast<caf::io::basp_broker*>(caf::actor_cast<caf::abstract_actor*>(broker));
  return b != nullptr && !b->getf(caf::abstract_actor::is_terminated_flag) ? b : nullptr;
}

caf::expected<uint16_t> listenTls(caf::actor_system& system, const caf::actor& core,
                                  std::shared_ptr<TlsContext> context, uint16_t port,
                                  const char* address, HandshakeLimit limit) {
  auto fd = net::new_tcp_acceptor_impl(port, address, true);
  if (!fd) return std::move(fd.error());
  caf::detail::socket_guard guard{*fd};
  auto& mpx = static_cast<net::default_multiplexer&>(system.middleman().backend());
  caf::io::doorman_ptr doorman =
      caf::make_counted<TlsDoorman>(mpx, *fd, std::move(context), std::move(limit));
  guard.release();
  uint16_t bound = doorman->port();
  // What publishing the core through the peer library amounts to, with this
  // doorman in place of the library's own.
  caf::anon_send(networkBroker(system), caf::publish_atom_v, std::move(doorman), bound,
                 caf::actor_cast<caf::strong_actor_ptr>(core), std::set<std::string>{});
  return bound;
}

bool settleNetwork(caf::actor_system& system, std::chrono::milliseconds limit) {
  caf::scoped_actor self{system, true};
  // Answered once the broker has handled what came before, the listener
  // among it.
  bool answered = false;
  self->request(networkBroker(system), limit, caf::get_atom_v, system.node())
      .receive([&](caf::node_id&, std::string&, uint16_t) { answered = true; },
               [](caf::error&) {});
  // What the broker has handled reaches the loop at the end of the loop's
  // turn; a function posted from the loop runs in a later one.
  auto done = std::make_shared<std::promise<void>>();
  auto settled = done->get_future();
  auto& loop = system.middleman().backend();
  loop.post([&loop, done] { loop.post([done] { done->set_value(); }); });
  return settled.wait_for(limit) == std::future_status::ready && answered;
}

void disconnectPeer(caf::actor_system& system, const caf::node_id& node,
                    std::function<void(const std::string& address)> closed) {
  auto broker = networkBroker(system);
  system.middleman().backend().post([broker, node, closed = std::move(closed)] {
    auto* b = runningBroker(broker);
    if (b == nullptr) return;
    auto hdl = b->instance.tbl().lookup_direct(node);
    if (!hdl) return;
    const int fd = static_cast<int>(hdl->id());
    auto host = net::remote_addr_of_fd(fd);
    auto port = net::remote_port_of_fd(fd);
    // The network layer sees the end on its next read and closes the
    // connection its own way, dropping what it still had to send.
    ::shutdown(fd, SHUT_RDWR);
    closed(host && port ? *host + ":" + std::to_string(*port) : std::string("unknown address"));
  });
}

}  // namespace wirelatch

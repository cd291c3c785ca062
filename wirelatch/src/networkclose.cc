#include "networkclose.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <caf/io/basp_broker.hpp>
#include <caf/io/middleman.hpp>
#include <caf/scoped_actor.hpp>

#include "network.h"

namespace wirelatch {

namespace {

// Whether the network layer has sent its end on `fd`, so that what is left
// is the kernel's to deliver.
bool endSent(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT;
}

// Descriptors of the peer connections' sockets, of our own: they stay valid
// (and name the same sockets) after the network layer has let go of its own.
class PeerSockets {
 public:
  PeerSockets() = default;
  PeerSockets(const PeerSockets&) = delete;
  PeerSockets& operator=(const PeerSockets&) = delete;
  ~PeerSockets() {
    for (int fd : fds_) ::close(fd);
  }

  // On the network thread: one of each connection of `broker`, while it runs.
  void take(const caf::actor& broker) {
    if (auto* b = runningBroker(broker)) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& hdl : b->connections()) {
        int fd = ::fcntl(static_cast<int>(hdl.id()), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) fds_.push_back(fd);
      }
    }
  }

  // Once the network layer has ended: shuts every connection whose end it
  // has not sent within kCloseGrace, as a peer that takes nothing would
  // keep its connection, and with it the network thread and the teardown,
  // waiting for ever.
  void shutUnfinished() {
    std::vector<int> fds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fds = fds_;
    }
    const auto until = std::chrono::steady_clock::now() + kCloseGrace;
    auto unfinished = [&] { return std::any_of(fds.begin(), fds.end(), [](int fd) { return !endSent(fd); }); };
    while (unfinished() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (int fd : fds)
      if (!endSent(fd)) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mutex_;
  std::vector<int> fds_;
};

}  // namespace

bool closeNetwork(caf::actor_system& system, std::chrono::milliseconds limit) {
  auto broker = networkBroker(system);
  auto sockets = std::make_shared<PeerSockets>();
  {
    auto taken = std::make_shared<std::promise<void>>();
    auto done = taken->get_future();
    system.middleman().backend().post([broker, sockets, taken] {
      sockets->take(broker);
      taken->set_value();
    });
    done.wait_for(limit);
  }
  caf::scoped_actor self{system, true};
  self->monitor(broker);
  // The network broker closes its listeners first, at once, then every
  // connection once what is queued for it has gone out; the teardown would
  // do the same, but only once every actor of the endpoint has ended, which
  // a peer can put off.
  self->send_exit(broker, caf::exit_reason::user_shutdown);
  bool down = false;
  self->receive([&](const caf::down_msg&) { down = true; }, caf::after(limit) >> [] {});
  sockets->shutUnfinished();
  return down;
}

}  // namespace wirelatch

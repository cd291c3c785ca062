// The health check's HTTP server: the HTTP library's request parsing and
// replies, with the connection handling taken over by the lobby and the
// answering threads (health_lobby.h). The library's own accepts on a thread
// of its own that wakes now and then to see whether it is to stop, and
// serves from a small fixed pool of threads that wait on each read
// separately, so a few clients that send half a head, or a byte now and
// then, would hold every thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>

#include "event_fd.h"

namespace parrystep::health {

struct Connection;

class HttpServer : public httplib::Server {
 public:
  HttpServer(std::chrono::milliseconds headTimeout, int maxConnections);
  ~HttpServer() override;

  // Binds all local addresses at `port` (0: any free one); the bound port,
  // or 0 when none could be bound.
  int bindAll(int port);
  // The bound socket, non-blocking, for the lobby to accept on.
  int listeningSocket() const { return listen_; }

  // Answers the requests whose heads `c` holds whole, on the calling
  // thread, up to one whose answer the client has not taken at once (the
  // rest of it is left in `c.out`); true when the connection is to wait for
  // its next request.
  bool answer(Connection& c);

  // Callable from any thread, also before the lobby runs.
  void requestStop();
  bool stopRequested() const { return stopping_.load(); }
  // Readable once the stop has been requested.
  int stopEvent() const { return stopEvent_.fd(); }

  // How long a request head has to arrive whole.
  std::chrono::milliseconds headTimeout() const { return headTimeout_; }
  // How many connections are answered at once.
  int maxConnections() const { return maxConnections_; }
  // The requests one connection may make.
  std::size_t keepAliveMax() const { return keep_alive_max_count_; }
  // How long a kept-alive connection waits for its next request.
  std::chrono::seconds keepAliveTimeout() const {
    return std::chrono::seconds(keep_alive_timeout_sec_);
  }

 private:
  const std::chrono::milliseconds headTimeout_;
  const int maxConnections_;
  EventFd stopEvent_;
  int listen_ = -1;  // the listening socket, once bound
  std::atomic<bool> stopping_{false};
};

}  // namespace parrystep::health

// The HTTP server under "/metrics" and the HTTP API. It keeps the HTTP
// library's routing and replies, and takes over what slow and hostile
// clients can abuse:
//   - a request head (request line and headers) must arrive whole within a
//     short deadline and hold at most `headMax` bytes, a body at most
//     `bodyMax`; a request whose framing is unsound (conflicting lengths,
//     an unknown transfer coding, a malformed head) is refused before any
//     body is read, and its connection is closed;
//   - request values are taken from the query and a form body, each pair
//     split at its first "=";
//   - each connection is served on a thread of its own, so connections that
//     stall hold only themselves; the number of threads is bounded only high;
//   - the port is bound for this process alone, with the system's largest
//     listen backlog;
//   - replies are whole: a Range header is ignored and no reply advertises
//     ranges;
//   - Shutdown() ends every connection at once, also one in the middle of a
//     reply to a client that stopped reading.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace metric {

struct HTTPLimits {
  // For the whole request head, from the connection's start or, on a kept
  // connection, from the first byte of the next request.
  std::chrono::milliseconds headTimeout{10000};
  // For the whole request, body included.
  std::chrono::milliseconds readTimeout{300000};
  // For each wait on a client that is not taking the reply.
  std::chrono::milliseconds writeTimeout{60000};
  // Larger heads are refused with 431, larger bodies with 413 (a declared
  // length at once, before any of the body is read).
  size_t headMax = 1 << 20;
  size_t bodyMax = 10 << 20;
  // Form bodies are held in memory until their values are taken; all
  // connections together hold at most this much, past it a request is
  // refused with 503. Other bodies are read and dropped as they come.
  size_t heldBodiesMax = 256 << 20;
};

// A TCP port taken before the server that serves it is made, so that a run
// can hold every port it needs before it opens anything it shares with
// others. Closed unless a server adopts it.
class BoundPort {
 public:
  // Binds and listens as HTTPServer::Bind does; fails with
  // "listen tcp <address>: bind: <reason>".
  static base::Result<std::shared_ptr<BoundPort>> Listen(const std::string& address);
  ~BoundPort();
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;
  int port() const { return port_; }

 private:
  friend class HTTPServer;
  BoundPort(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

class HTTPServer : public httplib::Server {
 public:
  explicit HTTPServer(HTTPLimits limits = {});
  ~HTTPServer() override;
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds `address` ("host:port", ":port", "[v6]:port"; port 0 takes a free
  // one) and listens. Returns the port, or the listener's error as
  // "listen tcp <address>: bind: <reason>".
  base::Result<int> Bind(const std::string& address);
  // Serves on a port bound before, instead of Bind; returns its port.
  base::Result<int> Adopt(BoundPort& bound);

  // Serves until Shutdown(); false when serving ended for any other reason.
  bool Serve();

  // Stops listening and ends every connection: idle ones at once, requests
  // in progress at their next read or write. Callable from any thread, also
  // before Serve(). Returns how many requests were in progress.
  int Shutdown();
  bool ShuttingDown() const { return stopping_.load(); }

 private:
  class Connection;
  class Tasks;

  bool process_and_close_socket(socket_t sock) override;
  // Runs on the listening thread, the only one that may stop the library's
  // accept loop without racing it.
  void StopIfShuttingDown();

  HTTPLimits limits_;
  int wake_ = -1;  // eventfd, readable once Shutdown() has been called
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int> busy_{0};
  std::atomic<uint64_t> formHeld_{0};
};

}  // namespace metric

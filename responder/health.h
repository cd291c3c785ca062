// The optional HTTP health check: 204 on every path and method.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace parrystep {

namespace health {
class HttpServer;
}  // namespace health

void healthCheckHandler(const httplib::Request& req, httplib::Response& res);

// The TCP port named by `text`: a number, a service name, or empty for any
// free port (0).
std::optional<int> parsePort(const std::string& text);

// Every connection that waits for a request (its client has sent nothing
// yet, part of a head, or it is kept alive between requests) waits with all
// the others on one thread, which reads until a head is whole; a request
// head (request line and headers) must arrive whole within `headTimeout`,
// so clients that stall or trickle hold only their own socket and the bytes
// they sent, and are dropped when the head is overdue. A connection whose
// head is whole is answered on a thread of its own, up to `maxConnections`
// at once; what its client does not take of the answer at once waits in the
// lobby too, and a connection that ends after its answer is shut for
// writing and drained there until its client closes it (for a while), so
// that unread bytes do not reset the answer. Past 8 waiting connections per
// answering slot, and whenever no descriptor is left for a new connection,
// the one that has gone longest without progress gives way to the new one:
// those never answered first, by when they came, then those answered, by
// their last answer. That thread also accepts the connections, and sleeps
// until one comes, a client sends or a deadline is due.
class HealthServer {
 public:
  HealthServer(std::string port, bool debug,
               std::chrono::milliseconds headTimeout = std::chrono::seconds(5),
               int maxConnections = 1024);
  ~HealthServer();
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  // Closes the listener and ends every connection, stalled ones included,
  // without waiting for their deadlines, and returns once they have all
  // ended and the serving task with them (with `debug`, it has printed its
  // last line).
  void shutdown();
  // The bound port once listening has started, 0 when it could not listen,
  // -1 before either is known.
  int boundPort() const { return port_.load(); }

 private:
  void serve();

  std::string portText_;
  bool debug_;
  std::unique_ptr<health::HttpServer> server_;
  std::atomic<int> port_{-1};
  std::jthread task_;
};

// Starts the health check on all local addresses at `healthPort`. A port
// that cannot be listened on leaves the program running without it.
std::unique_ptr<HealthServer> launchHealthCheckServer(const std::string& healthPort, bool debug);

}  // namespace parrystep

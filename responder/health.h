// The optional HTTP health check: 204 on every path and method.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace parrystep {

void healthCheckHandler(const httplib::Request& req, httplib::Response& res);

// The TCP port named by `text`: a number, a service name, or empty for any
// free port (0).
std::optional<int> parsePort(const std::string& text);

class HealthServer {
 public:
  HealthServer(std::string port, bool debug);
  ~HealthServer();
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  // Closes the listener and idle connections; does not wait for requests in
  // progress unless `wait` is set.
  void shutdown(bool wait);
  // The bound port once listening has started, 0 when it could not listen,
  // -1 before either is known.
  int boundPort() const { return port_.load(); }

 private:
  void serve();

  std::string portText_;
  bool debug_;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<int> port_{-1};
  std::atomic<bool> stopping_{false};
  std::jthread task_;
};

// Starts the health check on all local addresses at `healthPort`. A port
// that cannot be listened on leaves the program running without it.
std::unique_ptr<HealthServer> launchHealthCheckServer(const std::string& healthPort, bool debug);

}  // namespace parrystep

/*
 * Runs the health check on its own thread: the constructor starts serve(), which resolves the port
 * text, binds, publishes the outcome in port_ and runs the lobby; shutdown() requests a stop and
 * joins.
 */
#include "health.h"

#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "health_http.h"
#include "health_lobby.h"
#include "logger.h"

namespace parrystep {

void healthCheckHandler(const httplib::Request&, httplib::Response& res) {
  res.status = 204;
}

std::optional<int> parsePort(const std::string& text) {
  if (text.empty()) return 0;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // Comes before stoi, which throws on values too big for int; "000080" is refused too.
    if (text.size() > 5) return std::nullopt;
    const int v = std::stoi(text);
    if (v > 65535) return std::nullopt;
    return v;
  }
  servent buf{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(text.c_str(), "tcp", &buf, scratch, sizeof scratch, &found) == 0 && found) {
    // s_port is in network byte order: on a little-endian machine port 80 reads as 0x5000 until
    // swapped.
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return std::nullopt;
}

// task_ is declared last, so serve() starts only once server_ and port_ exist.
HealthServer::HealthServer(std::string port, bool debug, std::chrono::milliseconds headTimeout,
                           int maxConnections)
    : portText_(std::move(port)),
      debug_(debug),
      server_(std::make_unique<health::HttpServer>(headTimeout, maxConnections)),
      task_([this] { serve(); }) {}

HealthServer::~HealthServer() { shutdown(); }

void HealthServer::serve() {
  if (debug_) printLine("Starting health check listener...");
  const std::optional<int> port = parsePort(portText_);
  const int bound = port ? server_->bindAll(*port) : 0;
  port_.store(bound);
  if (bound > 0) health::runLobby(*server_);
  if (debug_) printLine("Shutdown health check listener...");
}

void HealthServer::shutdown() {
  server_->requestStop();
  // No longer joinable after an earlier shutdown(), so the destructor can repeat the call.
  if (task_.joinable()) task_.join();
}

std::unique_ptr<HealthServer> launchHealthCheckServer(const std::string& healthPort, bool debug) {
  return std::make_unique<HealthServer>(healthPort, debug);
}

}  // namespace parrystep

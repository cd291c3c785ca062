#include "health.h"

#include <netdb.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "logger.h"

namespace parrystep {

void healthCheckHandler(const httplib::Request&, httplib::Response& res) {
  res.status = 204;
}

std::optional<int> parsePort(const std::string& text) {
  if (text.empty()) return 0;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (text.size() > 5) return std::nullopt;
    const int v = std::stoi(text);
    if (v > 65535) return std::nullopt;
    return v;
  }
  servent buf{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(text.c_str(), "tcp", &buf, scratch, sizeof scratch, &found) == 0 && found) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return std::nullopt;
}

HealthServer::HealthServer(std::string port, bool debug)
    : portText_(std::move(port)),
      debug_(debug),
      server_(std::make_unique<httplib::Server>()),
      task_([this] { serve(); }) {}

HealthServer::~HealthServer() { shutdown(true); }

void HealthServer::serve() {
  // Every method and path: routing runs after this and never sees the request.
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    healthCheckHandler(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Only SO_REUSEADDR, not the library's SO_REUSEPORT: a port another
  // process listens on must count as taken, not be shared with it.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (debug_) printLine("Starting health check listener...");
  const std::optional<int> port = parsePort(portText_);
  int bound = 0;
  if (port) {
    // "::" also takes IPv4 where the host allows dual-stack sockets; hosts
    // without IPv6 still get the IPv4 listener.
    for (const char* host : {"::", "0.0.0.0"}) {
      if (*port == 0) {
        bound = server_->bind_to_any_port(host);
        if (bound > 0) break;
        bound = 0;
      } else if (server_->bind_to_port(host, *port)) {
        bound = *port;
        break;
      }
    }
  }
  port_.store(bound);
  // A shutdown that came before the bind found no socket to close; checked
  // after the bind, one of the two sides always sees the other.
  if (bound > 0 && !stopping_.load()) server_->listen_after_bind();
  if (debug_) printLine("Shutdown health check listener...");
}

void HealthServer::shutdown(bool wait) {
  stopping_.store(true);
  server_->stop();
  if (wait && task_.joinable()) task_.join();
}

std::unique_ptr<HealthServer> launchHealthCheckServer(const std::string& healthPort, bool debug) {
  return std::make_unique<HealthServer>(healthPort, debug);
}

}  // namespace parrystep

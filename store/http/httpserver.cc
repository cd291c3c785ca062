// The server's life over its event loop: the routes given to the loop's
// router, its threads started once it has its port, serving until it shuts
// down, and the port let go when serving ends.
#include <unistd.h>

#include "http/loop.h"
#include "http/server.h"

namespace http {

HTTPServer::HTTPServer(HTTPLimits limits, const base::Context& ctx)
    : loop_(std::make_unique<detail::Loop>(limits, ctx)) {}

HTTPServer::~HTTPServer() {
  loop_.reset();
  if (listen_ >= 0) ::close(listen_);
}

void HTTPServer::Get(const std::string& path, Handler h) { loop_->router.Get(path, std::move(h)); }
void HTTPServer::Post(const std::string& path, Handler h) { loop_->router.Post(path, std::move(h)); }
void HTTPServer::Prefix(const std::string& prefix, Handler h) { loop_->router.Prefix(prefix, std::move(h)); }

base::Result<int> HTTPServer::Adopt(BoundPort& bound) {
  if (bound.fd_ < 0) return base::Error("port already served");
  if (listen_ >= 0) return base::Error("server already bound");
  // Its threads are made as soon as it has its port, before it serves.
  if (!loop_->StartThreads()) return base::Error("cannot start the server's threads");
  listen_ = bound.fd_;
  bound.fd_ = -1;
  return bound.port_;
}

base::Result<int> HTTPServer::Bind(const std::string& address) {
  auto bound = BoundPort::Listen(address);
  if (!bound.ok()) return bound.error();
  return Adopt(**bound);
}

bool HTTPServer::Serve() {
  bool ok = listen_ >= 0 && loop_->Ready() && !ShuttingDown() && loop_->Run(listen_);
  // Serving ends with the listener: closed here, so the port is free.
  if (listen_ >= 0) ::close(listen_);
  listen_ = -1;
  return ShuttingDown() && (ok || !loop_->Failed());
}

int HTTPServer::Shutdown() { return loop_->Shutdown(); }
bool HTTPServer::ShuttingDown() const { return loop_->Stopping(); }
uint64_t HTTPServer::HeldBytes() const { return loop_->Held(); }

}  // namespace http

// The store's HTTP server, under the API, the search page and "/metrics".
// Requests and replies are the HTTP library's types; taking requests off
// the connections and writing the replies is the server's own, built for
// slow and hostile clients: one event loop holds every connection that
// waits, so that a waiting connection holds no thread; whole requests go to
// a fixed pool of worker threads, what waits on a backend that can stall to
// threads of its own, and the pieces of a long body to producer threads;
// descriptors are counted for the whole process (a download takes one for
// the files its body is read from, other replies none), and what the
// connections hold for their requests in one budget of bytes.
//
// What clients can rely on (the limits and timeouts, how requests are
// framed, what a waiting client costs, what gives way at the caps) is said
// in one place, store/README.md's "skerrow retrieval" section; HTTPLimits
// below sets the limits, and loop.h says how the event loop keeps to them.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace http {

namespace detail {
class Loop;
}

struct HTTPLimits {
  // For the whole request head, from the connection's start or, on a kept
  // connection, from the first byte of the next request.
  std::chrono::milliseconds headTimeout{10000};
  // For the whole request, body included.
  std::chrono::milliseconds readTimeout{300000};
  // The longest a request body may go without a byte (408 beyond).
  std::chrono::milliseconds bodyIdleTimeout{10000};
  // How long a client may take nothing of a reply, counted from the last
  // byte it took.
  std::chrono::milliseconds writeTimeout{60000};
  // How long a kept connection waits for the first byte of its next
  // request, and how many requests one connection is answered.
  std::chrono::milliseconds idleTimeout{5000};
  int requestsPerConnection = 5;
  // How long a closing connection reads and drops what the client still
  // sends after the last reply (it ends sooner when the client closes).
  std::chrono::milliseconds lingerTimeout{2000};
  // Larger heads, or heads of more header lines, are refused with 431,
  // larger bodies with 413 (a declared length at once, before any of the
  // body is read), requests of more values with 400.
  size_t headMax = 1 << 20;
  size_t headLinesMax = 100;
  size_t bodyMax = 10 << 20;
  size_t valuesMax = 1000;
  // What all connections together hold for their requests until each
  // request ends: their input, their heads and the requests made of them,
  // their form bodies (held in memory until their values are taken; other
  // bodies are read and dropped as they come). A request that would pass
  // it is refused with 503.
  size_t heldBodiesMax = 256 << 20;
  // Threads that run the handlers, for all requests: whole requests wait
  // their turn in one queue.
  int workers = 16;
  // Threads that make the next pieces of reply bodies, for all downloads.
  int producers = 16;
  // Threads for what waits on a backend that can stall: the rest of the
  // handlers that defer it (Defer), and the pieces of the bodies whose
  // source may stall (Source::MayStall). None: those run on the workers
  // and the producers. The requests that wait there, from their deferral
  // to the end of their download, are at most half the descriptors for
  // files; one more is refused at once with 503.
  int backendWorkers = 0;
  // A download (a reply whose body is pulled a piece at a time) takes a
  // descriptor for the files its body is read from once its handler has
  // made it, before any piece of its body is made (see descriptors.h);
  // other replies take none. While none is free it waits up to `fileWait`,
  // and is then refused with 503 and a Retry-After of as many seconds. It
  // is given the one of a download whose client has taken nothing for
  // `stallGiveWay`, which is closed.
  std::chrono::milliseconds fileWait{5000};
  std::chrono::milliseconds stallGiveWay{1000};
  // At most this many of those descriptors for this server's requests at
  // once (0: as many as the process has).
  size_t filesMax = 0;
};

struct HostPort {
  std::string host;  // empty: every interface
  int port = 0;
};

// A listen address: "host:port", ":port" (every interface) or "[v6]:port";
// an empty port is 0, any free port.
base::Result<HostPort> SplitHostPort(const std::string& address);

// A TCP port taken before the server that serves it is made, so that a run
// can hold every port it needs before it opens anything it shares with
// others. Closed unless a server adopts it.
class BoundPort {
 public:
  // Binds and listens as HTTPServer::Bind does; fails with "cannot listen
  // on <address>: <reason>".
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

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The rest of an answer that a handler deferred: a handler that is also
// given the request's context. That ends once the client has gone (it
// closed its side of the connection, or the server cut it off) or the
// server stops, and what the rest and its reply's body ask of the backend
// is to end with it.
using Rest = std::function<void(const httplib::Request&, httplib::Response&, const base::Context& request)>;

// From a handler: the rest of the answer waits on a backend that can stall
// (an object store), and `rest` makes the reply in its place, on the
// server's threads for such work (HTTPLimits::backendWorkers), so that the
// workers that answer every other request never wait on the backend. The
// request stays as the handler had it.
void Defer(httplib::Response& res, Rest rest);

class HTTPServer {
 public:
  using Handler = http::Handler;

  // The requests' contexts (see Rest) end with `ctx` too.
  explicit HTTPServer(HTTPLimits limits = {}, const base::Context& ctx = base::Context::Background());
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds `address` ("host:port", ":port", "[v6]:port"; port 0 takes a free
  // one) and listens. Returns the port, or the listener's error as
  // "cannot listen on <address>: <reason>".
  base::Result<int> Bind(const std::string& address);
  // Serves on a port bound before, instead of Bind; returns its port. The
  // server's threads are made here (Bind too).
  base::Result<int> Adopt(BoundPort& bound);

  // Routes, set before Serve(). Get answers GET and HEAD of exactly `path`,
  // Post answers POST of exactly `path`; Prefix answers every method for
  // each path that begins with `prefix` (the longest such prefix wins, and
  // "" takes what no other route takes), tried before the exact routes.
  // A request no route takes is answered 404.
  void Get(const std::string& path, Handler h);
  void Post(const std::string& path, Handler h);
  void Prefix(const std::string& prefix, Handler h);

  // Serves until Shutdown(); false when serving ended for any other reason.
  bool Serve();

  // Stops listening and ends every connection: waiting ones at once,
  // requests in progress at their next write. Callable from any thread,
  // also before Serve(). Returns how many requests were in progress.
  int Shutdown();
  bool ShuttingDown() const;

  // What the connections hold for their requests now, in bytes (the
  // budget of HTTPLimits::heldBodiesMax).
  uint64_t HeldBytes() const;

 private:
  std::unique_ptr<detail::Loop> loop_;
  int listen_ = -1;
};

}  // namespace http

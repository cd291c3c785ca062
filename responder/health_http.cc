#include "health_http.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "health.h"
#include "health_connection.h"

namespace parrystep::health {
namespace {

bool isRangeHeader(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  constexpr std::string_view kRange = "range";
  return name.size() == kRange.size() &&
         std::equal(name.begin(), name.end(), kRange.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// One connection's requests as the library's request processing reads and
// writes them: each is answered from its head alone, which the lobby has
// seen arrive whole, so nothing past the head is handed on.
class RequestStream : public httplib::Stream {
 public:
  explicit RequestStream(Connection& c) : c_(c) {}

  // Takes the next request's head out of what the client has sent and keeps
  // it, without its Range headers, for read(): the library would answer one
  // it cannot parse with 416, and this server answers 204 whatever is
  // asked. False when no whole head has come.
  bool takeHead() {
    std::size_t from = 0;
    const std::size_t end = headEnd(c_.in, from);
    if (end == std::string::npos) {
      c_.scanned = from;
      return false;
    }
    head_.clear();
    headPos_ = 0;
    bool kept = true;
    for (std::size_t at = 0; at < end;) {
      const std::size_t nl = c_.in.find('\n', at);
      const std::string_view l(c_.in.data() + at, nl + 1 - at);
      // A folded line goes with the header it continues.
      if (at != 0 && l[0] != ' ' && l[0] != '\t') kept = !isRangeHeader(l);
      if (kept) head_.append(l);
      at = nl + 1;
    }
    c_.in.erase(0, end);
    c_.scanned = 0;
    return true;
  }

  bool is_readable() const override { return headPos_ < head_.size(); }
  // What cannot be sent at once is kept for the lobby to send.
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, head_.size() - headPos_);
    std::memcpy(ptr, head_.data() + headPos_, n);
    headPos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Sends what the socket takes at once; the rest waits in the connection,
  // so that a client not taking its answer holds no thread (the lobby sends
  // it when the client makes room).
  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    // Sent now only when nothing of an earlier write waits, which goes first.
    if (c_.out.empty()) {
      const ssize_t n = sendNow(c_.fd, ptr, size);
      if (n < 0) return -1;
      done = static_cast<std::size_t>(n);
    }
    c_.out.append(ptr + done, size - done);
    return static_cast<ssize_t>(size);
  }

  // Nothing here reads the addresses.
  void get_remote_ip_and_port(std::string&, int&) const override {}
  void get_local_ip_and_port(std::string&, int&) const override {}
  socket_t socket() const override { return c_.fd; }

 private:
  Connection& c_;
  std::string head_;
  std::size_t headPos_ = 0;
};

}  // namespace

HttpServer::HttpServer(std::chrono::milliseconds headTimeout, int maxConnections)
    : headTimeout_(headTimeout), maxConnections_(std::max(1, maxConnections)) {
  // Only SO_REUSEADDR, not the library's SO_REUSEPORT: a port another
  // process listens on must count as taken, not be shared with it.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every method and path: routing runs after this and never sees the request.
  set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    healthCheckHandler(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // The library offers ranges on every HEAD reply.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.headers.erase("Accept-Ranges");
  });
}

HttpServer::~HttpServer() {
  if (listen_ >= 0) ::close(listen_);
}

int HttpServer::bindAll(int port) {
  // "::" also takes IPv4 where the host allows dual-stack sockets; hosts
  // without IPv6 still get the IPv4 listener.
  for (const char* host : {"::", "0.0.0.0"}) {
    int bound = 0;
    if (port == 0) {
      bound = bind_to_any_port(host);
    } else if (bind_to_port(host, port)) {
      bound = port;
    }
    if (bound > 0) {
      // The lobby accepts on it; the library's own accept loop never runs.
      listen_ = svr_sock_.exchange(INVALID_SOCKET);
      ::fcntl(listen_, F_SETFL, ::fcntl(listen_, F_GETFL) | O_NONBLOCK);
      // Again, with a backlog the kernel caps at its own maximum
      // (net.core.somaxconn): the library asks for only a handful, which a
      // burst of connections overflows.
      ::listen(listen_, std::numeric_limits<int>::max());
      return bound;
    }
  }
  return 0;
}

void HttpServer::requestStop() {
  stopping_.store(true);
  stopEvent_.signal();
}

bool HttpServer::answer(Connection& c) {
  RequestStream stream(c);
  while (c.requestsLeft > 0 && !stopRequested()) {
    if (!stream.takeHead()) {
      // The rest, if any, is the beginning of a request still to come; a
      // large head's room is not kept for it.
      if (c.in.capacity() > 4096) c.in.shrink_to_fit();
      return true;
    }
    --c.requestsLeft;
    bool closed = false;
    if (!process_request(stream, c.requestsLeft == 0, closed, nullptr) || closed) return false;
    // The next request waits until the client has taken this answer.
    if (!c.out.empty()) return c.requestsLeft > 0;
  }
  return false;
}

}  // namespace parrystep::health

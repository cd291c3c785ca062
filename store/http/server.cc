#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>

namespace http {

base::Result<HostPort> SplitHostPort(const std::string& address) {
  auto fail = [&](const char* why) { return base::Errorf("address {}: {}", address, why); };
  HostPort hp;
  std::string port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("no ']' closes the IPv6 address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("no port (give host:port or :port)");
    hp.host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("no port (give host:port or :port)");
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return fail("an IPv6 address goes in brackets, as [::1]:port");
    port = address.substr(colon + 1);
  }
  if (port.empty()) {
    hp.port = 0;
    return hp;
  }
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return fail("the port is not a number from 0 to 65535");
  }
  hp.port = std::stoi(port);
  return hp;
}

base::Result<std::shared_ptr<BoundPort>> BoundPort::Listen(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  const std::string what = "cannot listen on " + address;
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(hp->port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("{}: {}: {}", what, host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
  // The first address that binds; the first failure is the one reported.
  std::optional<base::Error> first;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      if (!first) first = base::SysError(what, errno);
      continue;
    }
    // SO_REUSEADDR alone: a restart may bind while old connections linger
    // in TIME_WAIT, but a second process cannot share a port that listens.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Two binds with SO_REUSEADDR can both succeed while neither listens;
    // the listen decides which of them has the port. Its backlog is the
    // largest the system allows (a larger one is cut to it).
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    bool ok = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
              ::listen(fd, std::numeric_limits<int>::max()) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (!ok) {
      int err = errno;
      ::close(fd);
      if (!first) first = base::SysError(what, err);
      continue;
    }
    int port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return std::shared_ptr<BoundPort>(new BoundPort(fd, port));
  }
  return first.value_or(base::Errorf("{}: {} has no address", what, host));
}

BoundPort::~BoundPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace http

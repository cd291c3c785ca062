#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "health.h"

namespace parrystep {
namespace {

using namespace std::chrono_literals;

int waitBound(const HealthServer& s) {
  for (int i = 0; i < 500 && s.boundPort() < 0; ++i) std::this_thread::sleep_for(10ms);
  return s.boundPort();
}

// Sends one raw request and returns the status line.
std::string rawRequest(int port, const std::string& req) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!write(fd, req.data(), req.size());
    char buf[512];
    const auto n = read(fd, buf, sizeof buf);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return got.substr(0, got.find("\r\n"));
}

TEST(HealthCheck, AnswersNoContentOnEveryPathAndMethod) {
  HealthServer s("0", false);
  const int port = waitBound(s);
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  struct Req {
    const char* method;
    const char* path;
  };
  for (const Req r : {Req{"GET", "/"}, Req{"GET", "/healthz"}, Req{"POST", "/a/b?c=d"},
                      Req{"PUT", "/x"}, Req{"DELETE", "/"}, Req{"PATCH", "/p"},
                      Req{"OPTIONS", "/o"}, Req{"HEAD", "/h"}}) {
    httplib::Request req;
    req.method = r.method;
    req.path = r.path;
    auto res = c.send(req);
    ASSERT_TRUE(res) << r.method << " " << r.path;
    EXPECT_EQ(res->status, 204) << r.method << " " << r.path;
    EXPECT_TRUE(res->body.empty()) << r.method << " " << r.path;
  }
  EXPECT_EQ(rawRequest(port, "TRACE /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 204 No Content");
  s.shutdown(true);
}

// Holds a port the way another program would: listening, without sharing.
struct TakenPort {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  TakenPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~TakenPort() { close(fd); }
};

TEST(HealthCheck, PortThatCannotBeListenedOnLeavesItOff) {
  TakenPort held;
  const int taken = held.port;
  ASSERT_GT(taken, 0);
  for (const std::string& port : {std::to_string(taken), std::string("no-such-service"),
                                 std::string("70000"), std::string("-1")}) {
    HealthServer s(port, false);
    EXPECT_EQ(waitBound(s), 0) << port;
    s.shutdown(true);
  }
}

TEST(HealthCheck, ShutdownBeforeListeningDoesNotHang) {
  for (int i = 0; i < 20; ++i) {
    HealthServer s("0", false);
    s.shutdown(true);
  }
}

TEST(ParsePort, NumbersAndServiceNames) {
  EXPECT_EQ(parsePort("80"), 80);
  EXPECT_EQ(parsePort(""), 0);
  EXPECT_EQ(parsePort("65535"), 65535);
  EXPECT_EQ(parsePort("65536"), std::nullopt);
  EXPECT_EQ(parsePort("000000080"), std::nullopt);
  EXPECT_EQ(parsePort("8o"), std::nullopt);
}

}  // namespace
}  // namespace parrystep

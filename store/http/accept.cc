// The event loop's taking of connections: new ones as they come, at the
// connection cap only while a waiting one can give way, and the listener
// paused and resumed.
#include "http/loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace http::detail {

namespace {

using namespace std::chrono_literals;

// How many connections are taken at once before the events of the others
// are seen to: all that have come, in all but a burst of thousands.
constexpr int kAcceptBatch = 1024;

}  // namespace

bool Loop::AtCap() const { return desc_.connections() >= desc_.connectionsMax(); }

void Loop::Accept(int listen) {
  // Each connection's request is read as soon as it is taken, so that at
  // the cap a connection whose request has come is not closed for one that
  // came after it.
  for (int taken = 0; accepting_ && taken < kAcceptBatch; taken++) {
    // At the cap a new connection is still taken while one that waits can
    // give way; when every one is being answered, or is a download whose
    // client keeps taking it, new ones wait in the listen backlog.
    if (AtCap() && order_.NextToGiveWay(Clock::now()) == nullptr) {
      PauseAccept(listen, std::nullopt);
      return;
    }
    int fd = ::accept4(listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: the kernel's backlog keeps
        // the new arrivals meanwhile.
        PauseAccept(listen, Clock::now() + 100ms);
        return;
      }
      failed_ = true;
      return;
    }
    // The connections that have waited longest since their last progress
    // give way to the new one.
    MakeRoom(1);
    if (!desc_.TakeConnection()) {
      // Another server of the process has taken the last room meanwhile.
      ::close(fd);
      continue;
    }
    // Replies go out as they are written, however small: a reply is
    // written whole or in large pieces, never in small writes that could
    // wait to be joined.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->id = nextId_++;
    c->fd = fd;
    poller_.Watch(*c, EPOLLIN);
    if (c->events < 0) {
      ::close(fd);
      desc_.PutConnection();
      continue;
    }
    auto now = Clock::now();
    framing_.Begin(*c, now);
    timers_.Set(*c, std::min(c->headDeadline, c->readDeadline));
    order_.MarkProgress(*c, now);
    Conn& got = *c;
    conns_.emplace(c->id, std::move(c));
    OnReadable(got);
  }
}

// Closes the connections that may give way until `room` more are within
// the cap.
void Loop::MakeRoom(size_t room) {
  auto now = Clock::now();
  while (desc_.connections() + room > desc_.connectionsMax()) {
    Conn* c = order_.NextToGiveWay(now);
    if (c == nullptr) break;
    Close(*c);
  }
}

void Loop::PauseAccept(int listen, std::optional<Clock::time_point> until) {
  if (accepting_) poller_.Remove(listen);
  accepting_ = false;
  acceptAgain_ = until;
}

void Loop::ResumeAccept(int listen) {
  if (accepting_ || (AtCap() && order_.NextToGiveWay(Clock::now()) == nullptr)) return;
  if (acceptAgain_ && Clock::now() < *acceptAgain_) return;
  if (poller_.Add(listen, kListenKey)) {
    accepting_ = true;
    acceptAgain_.reset();
  }
}

}  // namespace http::detail

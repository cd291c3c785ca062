// The event loop's reading of requests: one read a turn from each
// connection, the head and body taken as far as the input goes, and a
// whole request dispatched or refused.
#include "http/loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace http::detail {

namespace {

// What one read from a connection takes at most.
constexpr size_t kReadChunk = 16 << 10;

}  // namespace

// One read a turn: every connection that has sent something gets its turn
// before any gets a second, however much others send.
void Loop::OnReadable(Conn& c) {
  static thread_local char scratch[kReadChunk];
  bool drop = c.state == Conn::State::Lingering || (c.state == Conn::State::Sending && c.draining);
  bool take = c.state == Conn::State::Idle || c.state == Conn::State::Head || c.state == Conn::State::Body;
  if (!drop && !take) return;
  ssize_t n;
  do {
    n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    // The client has gone, or closed its side before a request was whole.
    Close(c);
    return;
  }
  if (drop) return;
  auto now = Clock::now();
  order_.MarkProgress(c, now);
  std::string_view got(scratch, static_cast<size_t>(n));
  bool body = c.state == Conn::State::Body;
  size_t most = body ? 2 * kReadChunk : limits_.headMax + 2 * kReadChunk;
  if (!c.dropping && GrowInput(budget_, c, c.in.size() + got.size(), most)) {
    c.in.append(got);
    return Advance(c);
  }
  if (body) return Refuse(c, 503, "Service Unavailable: too many request bodies in memory");
  if (c.state == Conn::State::Idle) {
    framing_.Begin(c, now);
    timers_.Set(c, std::min(c.headDeadline, c.readDeadline));
  }
  // No room for the head: it is counted as it comes, to be refused once it
  // ends or passes the limits.
  Step step = framing_.DropHead(c, got);
  if (step.kind == Step::Kind::Refuse) Refuse(c, step.status, step.text);
}

// Takes what the input holds as far as it goes.
void Loop::Advance(Conn& c) {
  for (;;) {
    Step step;
    switch (c.state) {
      case Conn::State::Idle:
        if (c.pos == c.in.size()) return;
        framing_.Begin(c, Clock::now());
        timers_.Set(c, std::min(c.headDeadline, c.readDeadline));
        continue;
      case Conn::State::Head:
        step = framing_.TakeHead(c);
        break;
      case Conn::State::Body:
        step = framing_.TakeBody(c);
        break;
      default:
        return;
    }
    switch (step.kind) {
      case Step::Kind::More:
        return;
      case Step::Kind::Next:
        if (c.state == Conn::State::Body) {
          timers_.Set(c, std::min(c.readDeadline, Clock::now() + limits_.bodyIdleTimeout));
        }
        continue;
      case Step::Kind::Refuse:
        Refuse(c, step.status, step.text);
        return;
      case Step::Kind::Dispatch:
        Dispatch(c);
        return;
      case Step::Kind::Close:
        Close(c);
        return;
    }
  }
}

// The request is whole: a worker answers it, in the order the requests
// came. Meanwhile its connection is watched for its client's leaving alone.
void Loop::Dispatch(Conn& c) {
  poller_.Watch(c, kLeaving);
  if (c.events < 0) return Close(c);
  order_.Remove(c);
  ShrinkInput(budget_, c);
  // On a server with threads for backends, what the request may wait for
  // there ends with its context.
  if (backend_.Size() > 0) {
    auto [ctx, letGo] = base::WithCancel(serving_);
    c.ctx = std::move(ctx);
    c.letGo = std::move(letGo);
  }
  c.state = Conn::State::Working;
  c.gen++;
  workers_.Push(&c);
}

// The client has closed its side of the connection (or the connection
// broke) while its request was in the hands of a thread or waited for a
// descriptor: what it waits for is let go. A connection with the loop's
// own reading or sending finds the end there.
void Loop::Departed(Conn& c) {
  switch (c.state) {
    case Conn::State::Queued:
      Close(c);
      break;
    case Conn::State::Working:
    case Conn::State::Producing:
      c.letGo(base::Error("the client has gone"));
      break;
    default:
      break;
  }
}

}  // namespace http::detail

// The event loop's sending of replies as their clients take them: a
// refusal, a reply its threads began, a download's pieces in turn with the
// producers, and the end of a reply.
#include "http/loop.h"

#include <sys/epoll.h>

#include <algorithm>

#include "http/output.h"
#include "http/text.h"

namespace http::detail {

// Answers `status` and ends the connection.
void Loop::Refuse(Conn& c, int status, std::string_view text, int retryAfter) {
  // A refusal of HEAD is the head a GET would get.
  bool head = Framing::IsHead(c);
  EndRequest(c);
  c.out.Clear();
  c.out.head = RefusalReply(status, text, head, retryAfter);
  c.closeAfter = c.draining = true;
  budget_.Drop(c.in);
  c.pos = 0;
  (void)budget_.Hold(c, Holding(c));
  c.state = Conn::State::Sending;
  c.blocked = false;
  c.gen++;
  // The connection ends with the refusal: it waits for no next request.
  (void)Send(c);
}

// Sends what the output holds and moves on as far as it can: waits for the
// client, has the next piece made, or ends the reply.
bool Loop::Send(Conn& c) {
  size_t moved = 0;
  Sent sent = TrySend(c, &moved);
  budget_.Drop(c.out.spent);
  if (moved > 0 || !GiveWayOrder::Listed(c)) order_.MarkProgress(c, Clock::now());
  if (sent == Sent::Failed) {
    Close(c);
    return false;
  }
  if (sent == Sent::Blocked) {
    if (!c.blocked) {
      c.blocked = true;
      timers_.Set(c, std::min(c.progress + limits_.writeTimeout, Clock::now() + ackLook_));
    }
    c.state = Conn::State::Sending;
    poller_.Watch(c, c.draining ? EPOLLOUT | EPOLLIN : EPOLLOUT);
    if (c.events < 0) Close(c);
    return false;
  }
  c.blocked = false;
  Download* d = c.download.get();
  // What was made has gone out; the rest never comes.
  if (d != nullptr && d->failed) {
    Close(c);
    return false;
  }
  if (d != nullptr && !d->done) {
    c.state = Conn::State::Producing;
    c.gen++;
    // A producer has it: the loop looks out only for its client's leaving.
    poller_.Watch(c, kLeaving);
    if (c.events < 0) {
      Close(c);
      return false;
    }
    order_.Remove(c);
    downloads_.SendNext(c);
    return false;
  }
  return Finish(c);
}

// The reply has gone out whole.
bool Loop::Finish(Conn& c) {
  if (c.download) {
    c.download->res->content_provider_success_ = true;
    DropDownload(c);
  }
  UncapUnsent(c);
  EndRequest(c);
  c.served++;
  if (c.closeAfter) {
    Linger(c, true);
    return false;
  }
  auto now = Clock::now();
  c.state = Conn::State::Idle;
  c.draining = false;
  order_.MarkProgress(c, now);
  timers_.Set(c, now + limits_.idleTimeout);
  poller_.Watch(c, EPOLLIN);
  if (c.events < 0) {
    Close(c);
    return false;
  }
  ShrinkInput(budget_, c);
  // A request sent behind the last one is taken at once.
  return true;
}

}  // namespace http::detail

// The event loop's sending of replies as their clients take them, and the
// end of a reply and of its request.
#include "http/loop.h"

#include <sys/epoll.h>

#include <algorithm>

namespace http::detail {

// Sends what the output holds and moves on as far as it can: waits for the
// client, has the next piece made, or ends the reply.
void Loop::Send(Conn& c) {
  size_t moved = 0;
  Sent sent = TrySend(c, &moved);
  budget_.Drop(c.out.spent);
  if (moved > 0 || !(c.waiting.listed || c.stalled.listed)) MarkProgress(c, Clock::now());
  if (sent == Sent::Failed) return Close(c);
  if (sent == Sent::Blocked) {
    if (!c.blocked) {
      c.blocked = true;
      SetTimer(c, std::min(c.progress + limits_.writeTimeout, Clock::now() + AckLook()));
    }
    c.state = Conn::State::Sending;
    Watch(c, c.draining ? EPOLLOUT | EPOLLIN : EPOLLOUT);
    if (c.events < 0) Close(c);
    return;
  }
  c.blocked = false;
  Download* d = c.download.get();
  // What was made has gone out; the rest never comes.
  if (d != nullptr && d->failed) return Close(c);
  if (d != nullptr && !d->done) {
    c.state = Conn::State::Producing;
    c.gen++;
    // A producer has it: the loop looks out only for its client's leaving.
    Watch(c, kLeaving);
    if (c.events < 0) return Close(c);
    Unlist(c);
    // A producer sends the next piece; one still being made takes the
    // connection on once it is.
    if (NextPiece(c)) producers_.Push(&c, kStream);
    return;
  }
  Finish(c);
}

// The reply has gone out whole.
void Loop::Finish(Conn& c) {
  if (c.download) {
    c.download->res->content_provider_success_ = true;
    DropDownload(c);
  }
  UncapUnsent(c);
  EndRequest(c);
  c.served++;
  if (c.closeAfter) return Linger(c, true);
  auto now = Clock::now();
  c.state = Conn::State::Idle;
  c.draining = false;
  MarkProgress(c, now);
  SetTimer(c, now + limits_.idleTimeout);
  Watch(c, EPOLLIN);
  if (c.events < 0) return Close(c);
  ShrinkInput(budget_, c);
  // A request sent behind the last one is taken at once.
  Advance(c);
}

void Loop::EndRequest(Conn& c) {
  if (c.counted) busy_--;
  c.counted = false;
  // A place among those that wait on a backend that no download took on.
  if (c.store) PutDeferred(1);
  c.store = false;
  c.ctx.reset();
  c.letGo = {};
  ReleaseRequest(budget_, c);
}

}  // namespace http::detail

// The event loop's deadlines: what happens when a connection's passes, and
// how long the loop may wait for events.
#include "http/loop.h"

#include <algorithm>

#include "http/output.h"

namespace http::detail {

void Loop::ExpireTimers() {
  auto now = Clock::now();
  while (Conn* c = timers_.NextDue(now)) OnTimeout(*c);
  timers_.DropStale();
}

void Loop::OnTimeout(Conn& c) {
  auto now = Clock::now();
  switch (c.state) {
    case Conn::State::Idle:
    case Conn::State::Head:
      // No request, or its head came too late: closed without a reply.
      Linger(c, true);
      break;
    case Conn::State::Body: {
      auto due = std::min(c.readDeadline, c.progress + limits_.bodyIdleTimeout);
      if (now < due) {
        timers_.Set(c, due);
      } else {
        Refuse(c, 408, "Request Timeout");
      }
      break;
    }
    case Conn::State::Sending: {
      // Its client takes nothing of what the system holds for it: it is
      // looked at every so often, so that what it takes counts from about
      // when it took it, and once it has taken nothing for the write
      // timeout it is closed.
      if (ClientTookMore(c)) order_.MarkProgress(c, now);
      auto due = c.progress + limits_.writeTimeout;
      if (now < due) {
        timers_.Set(c, std::min(due, now + ackLook_));
      } else {
        Close(c);
      }
      break;
    }
    case Conn::State::Lingering:
      Close(c);
      break;
    case Conn::State::Queued:
      RefuseDownload(c);
      break;
    default:
      break;
  }
}

int Loop::NextWait() const {
  int wait = 1000;
  auto now = Clock::now();
  auto until = [&](Clock::time_point at) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    wait = static_cast<int>(std::clamp<int64_t>(ms, 0, wait));
  };
  if (auto next = timers_.Next()) until(*next);
  if (!accepting_ && acceptAgain_) until(*acceptAgain_);
  // The next stalled download to give way to a request that waits, or to a
  // new connection at the cap.
  if (files_.UncoveredWaiters() > 0 || (!accepting_ && !acceptAgain_)) {
    auto due = order_.StalledDue();
    if (due && *due > now) until(*due);
  }
  return wait;
}

}  // namespace http::detail

// The event loop's timers: each connection's deadline for its state, what
// happens when it passes, and how long the loop may wait for events.
#include "http/loop.h"

#include <algorithm>

namespace http::detail {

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
        SetTimer(c, due);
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
      if (Took(c)) MarkProgress(c, now);
      auto due = c.progress + limits_.writeTimeout;
      if (now < due) {
        SetTimer(c, std::min(due, now + AckLook()));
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

void Loop::SetTimer(Conn& c, Clock::time_point at) {
  c.gen++;
  timers_.push({at, c.id, c.gen});
}

void Loop::ExpireTimers() {
  auto now = Clock::now();
  while (!timers_.empty() && timers_.top().at <= now) {
    Timer t = timers_.top();
    timers_.pop();
    auto it = conns_.find(t.id);
    if (it == conns_.end() || it->second->gen != t.gen) continue;
    OnTimeout(*it->second);
  }
  // Timers of connections that have moved on stay behind until their
  // time; rebuilt from the live ones when they are most of the heap.
  if (timers_.size() > 4 * conns_.size() + 4096) {
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> old;
    old.swap(timers_);
    while (!old.empty()) {
      Timer t = old.top();
      old.pop();
      auto it = conns_.find(t.id);
      if (it != conns_.end() && it->second->gen == t.gen) timers_.push(t);
    }
  }
}

int Loop::NextWait() const {
  int wait = 1000;
  auto now = Clock::now();
  auto until = [&](Clock::time_point at) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    wait = static_cast<int>(std::clamp<int64_t>(ms, 0, wait));
  };
  if (!timers_.empty()) until(timers_.top().at);
  if (!accepting_ && acceptAgain_) until(*acceptAgain_);
  // The next stalled download to give way to a request that waits, or to a
  // new connection at the cap.
  if ((Unserved() > 0 || (!accepting_ && !acceptAgain_)) && stalled_.oldest != nullptr) {
    auto due = stalled_.oldest->progress + limits_.stallGiveWay;
    if (due > now) until(due);
  }
  return wait;
}

}  // namespace http::detail

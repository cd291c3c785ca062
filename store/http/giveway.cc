// The order in which the event loop's waiting connections give way at the
// connection cap: by their last progress, a download only once its client
// has taken nothing for `stallGiveWay`.
#include "http/loop.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace http::detail {

void Loop::Chain::Remove(Conn& c) {
  Conn::Links& l = c.*links;
  if (!l.listed) return;
  (l.older != nullptr ? (l.older->*links).newer : oldest) = l.newer;
  (l.newer != nullptr ? (l.newer->*links).older : newest) = l.older;
  l.older = l.newer = nullptr;
  l.listed = false;
}

void Loop::Chain::Append(Conn& c) {
  Remove(c);
  Conn::Links& l = c.*links;
  l.older = newest;
  (newest != nullptr ? (newest->*links).newer : oldest) = &c;
  newest = &c;
  l.listed = true;
}

void Loop::Chain::Prepend(Conn& c) {
  Remove(c);
  Conn::Links& l = c.*links;
  l.newer = oldest;
  (oldest != nullptr ? (oldest->*links).older : newest) = &c;
  oldest = &c;
  l.listed = true;
}

void Loop::Unlist(Conn& c) {
  waiting_.Remove(c);
  stalled_.Remove(c);
}

// The connection's client has taken or sent bytes at `now`: the connection
// goes to the newest end of the waiting ones. A download that waits for its
// client is kept apart from the others: it gives way only once its client
// has taken nothing for `stallGiveWay`.
void Loop::MarkProgress(Conn& c, Clock::time_point now) {
  c.progress = now;
  if (c.state == Conn::State::Sending && c.download) {
    waiting_.Remove(c);
    stalled_.Append(c);
  } else {
    stalled_.Remove(c);
    waiting_.Append(c);
  }
}

// A closing connection is the first to give way.
void Loop::PutFirstToGiveWay(Conn& c) {
  stalled_.Remove(c);
  waiting_.Prepend(c);
}

// The connection that gives way to a new one: of those that wait, the one
// that has gone longest without progress, a download only once its client
// has taken nothing for `stallGiveWay` (a client that keeps taking bytes is
// never cut); none when every connection is busy or such a download.
Conn* Loop::GivesWay(Clock::time_point now) {
  Conn* w = waiting_.oldest;
  Conn* s = Stalled(now);
  if (w == nullptr) return s;
  return s != nullptr && s->progress < w->progress ? s : w;
}

// Whether the client has taken bytes of what was sent to `c` since it was
// last looked at: bytes a client takes from what the system holds for it
// move no new ones into its connection for a while, the more so the more
// the system holds, so those its side has acknowledged tell.
bool Loop::Took(Conn& c) {
  int queued = 0;
  if (::ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  uint64_t acked = c.sent - std::min<uint64_t>(c.sent, static_cast<uint64_t>(queued));
  if (acked <= c.acked) return false;
  c.acked = acked;
  return true;
}

// The download that has gone longest without its client taking a byte,
// once that has gone on for `stallGiveWay`; those found to have taken some
// meanwhile count from now.
Conn* Loop::Stalled(Clock::time_point now) {
  while (stalled_.oldest != nullptr && now - stalled_.oldest->progress >= limits_.stallGiveWay) {
    if (!Took(*stalled_.oldest)) return stalled_.oldest;
    MarkProgress(*stalled_.oldest, now);
  }
  return nullptr;
}

// Closes the connections that may give way until `room` more are within
// the cap.
void Loop::MakeRoom(size_t room) {
  auto now = Clock::now();
  while (desc_.connections() + room > desc_.connectionsMax()) {
    Conn* c = GivesWay(now);
    if (c == nullptr) break;
    Close(*c);
  }
}

}  // namespace http::detail

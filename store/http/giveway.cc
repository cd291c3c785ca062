/*
 * Two linked lists, threaded through the connections themselves, keep those that wait in order of
 * progress, so the next to give way is found at the front. MarkProgress moves a connection to the
 * newest end of one list and out of the other.
 */
#include "http/giveway.h"

#include "http/output.h"

namespace http::detail {

void GiveWayOrder::Chain::Remove(Conn& c) {
  Conn::Links& l = c.*links;
  // Removing an unlisted connection does nothing, so callers need not know which list holds it.
  if (!l.listed) return;
  (l.older != nullptr ? (l.older->*links).newer : oldest) = l.newer;
  (l.newer != nullptr ? (l.newer->*links).older : newest) = l.older;
  l.older = l.newer = nullptr;
  l.listed = false;
}

void GiveWayOrder::Chain::Append(Conn& c) {
  Remove(c);
  Conn::Links& l = c.*links;
  l.older = newest;
  (newest != nullptr ? (newest->*links).newer : oldest) = &c;
  newest = &c;
  l.listed = true;
}

void GiveWayOrder::Chain::Prepend(Conn& c) {
  Remove(c);
  Conn::Links& l = c.*links;
  l.newer = oldest;
  (oldest != nullptr ? (oldest->*links).older : newest) = &c;
  oldest = &c;
  l.listed = true;
}

void GiveWayOrder::Remove(Conn& c) {
  waiting_.Remove(c);
  stalled_.Remove(c);
}

void GiveWayOrder::MarkProgress(Conn& c, Clock::time_point now) {
  c.progress = now;
  if (c.state == Conn::State::Sending && c.download) {
    waiting_.Remove(c);
    stalled_.Append(c);
  } else {
    stalled_.Remove(c);
    waiting_.Append(c);
  }
}

void GiveWayOrder::PutFirst(Conn& c) {
  stalled_.Remove(c);
  waiting_.Prepend(c);
}

Conn* GiveWayOrder::NextToGiveWay(Clock::time_point now) {
  Conn* w = waiting_.oldest;
  Conn* s = LongestStalled(now);
  if (w == nullptr) return s;
  // On equal times the connection in waiting_ goes first.
  return s != nullptr && s->progress < w->progress ? s : w;
}

Conn* GiveWayOrder::LongestStalled(Clock::time_point now) {
  // A front whose client took more restarts at now and moves back, and the next is tried. With a
  // limit of 10 s, a front at 9 s ends the search, as those behind it are newer.
  while (stalled_.oldest != nullptr && now - stalled_.oldest->progress >= stallGiveWay_) {
    if (!ClientTookMore(*stalled_.oldest)) return stalled_.oldest;
    MarkProgress(*stalled_.oldest, now);
  }
  return nullptr;
}

std::optional<Clock::time_point> GiveWayOrder::StalledDue() const {
  if (stalled_.oldest == nullptr) return std::nullopt;
  return stalled_.oldest->progress + stallGiveWay_;
}

}  // namespace http::detail

/*
 * Setting a timer raises the connection's generation instead of searching the heap, so older
 * entries are recognised and skipped when they are popped.
 */
#include "http/timers.h"

namespace http::detail {

void Timers::Set(Conn& c, Clock::time_point at) {
  c.gen++;
  heap_.push({at, c.id, c.gen});
}

bool Timers::Current(const Timer& t) const {
  auto it = conns_.find(t.id);
  return it != conns_.end() && it->second->gen == t.gen;
}

Conn* Timers::NextDue(Clock::time_point now) {
  while (!heap_.empty() && heap_.top().at <= now) {
    Timer t = heap_.top();
    heap_.pop();
    // Looked up by id, since the connection may be gone by now.
    auto it = conns_.find(t.id);
    if (it != conns_.end() && it->second->gen == t.gen) return it->second.get();
  }
  return nullptr;
}

void Timers::DropStale() {
  // With 10 connections, nothing is rebuilt up to 4136 entries.
  if (heap_.size() <= 4 * conns_.size() + 4096) return;
  Heap old;
  old.swap(heap_);
  while (!old.empty()) {
    Timer t = old.top();
    old.pop();
    if (Current(t)) heap_.push(t);
  }
}

// May be a stale timer's time, so early but never late.
std::optional<Clock::time_point> Timers::Next() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.top().at;
}

}  // namespace http::detail

// The connections' deadlines, in the order they fall due. A connection's
// current timer is the one set last (Conn::gen tells which); the others
// stay in the heap and are passed over when their time comes, as are all
// of a connection's once its generation has moved on without a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

#include "http/conn.h"

namespace http::detail {

class Timers {
 public:
  explicit Timers(const Conns& conns) : conns_(conns) {}

  // The connection's timer falls due at `at`, in place of the one it had.
  void Set(Conn& c, Clock::time_point at);
  // A connection whose current timer has fallen due by `now`, its timer
  // taken off; nullptr once none has.
  Conn* NextDue(Clock::time_point now);
  // The timers passed over stay behind until their time; dropped once they
  // are most of the heap.
  void DropStale();
  // When the next timer falls due, if any is set.
  std::optional<Clock::time_point> Next() const;

 private:
  struct Timer {
    Clock::time_point at;
    uint64_t id, gen;
    bool operator>(const Timer& o) const { return at > o.at; }
  };
  using Heap = std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>>;

  bool Current(const Timer& t) const;

  const Conns& conns_;
  Heap heap_;
};

}  // namespace http::detail

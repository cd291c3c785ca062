// The order in which the event loop's waiting connections give way at the
// connection cap: by their last progress, the one that has gone longest
// without it first, a download that waits for its client only once its
// client has taken nothing for `stallGiveWay` (a client that keeps taking
// bytes is never cut).
#pragma once

#include <chrono>
#include <optional>

#include "http/conn.h"

namespace http::detail {

class GiveWayOrder {
 public:
  explicit GiveWayOrder(Clock::duration stallGiveWay) : stallGiveWay_(stallGiveWay) {}

  // The connection's client has taken or sent bytes at `now`: the
  // connection goes to the newest end of those that wait. A download that
  // waits for its client (in Sending) is kept apart from the others.
  void MarkProgress(Conn& c, Clock::time_point now);
  // A closing connection is the first to give way.
  void PutFirst(Conn& c);
  // It no longer waits: a thread has it, or it is closed.
  void Remove(Conn& c);
  static bool Listed(const Conn& c) { return c.waiting.listed || c.stalled.listed; }

  // The connection that gives way to a new one: of those that wait, the one
  // that has gone longest without progress, a download only as
  // LongestStalled gives it; none when every connection is busy or such a
  // download.
  Conn* NextToGiveWay(Clock::time_point now);
  // The download that has gone longest without its client taking a byte,
  // once that has gone on for `stallGiveWay`; those found to have taken
  // some meanwhile count from now.
  Conn* LongestStalled(Clock::time_point now);
  // When the download that has gone longest without its client taking a
  // byte may give way; none while no download waits for its client.
  std::optional<Clock::time_point> StalledDue() const;

 private:
  // Connections in the order of their last progress, the oldest first,
  // linked through one of their Links.
  struct Chain {
    Conn::Links Conn::*links;
    Conn* oldest = nullptr;
    Conn* newest = nullptr;
    void Append(Conn& c);
    void Prepend(Conn& c);
    void Remove(Conn& c);
  };

  Clock::duration stallGiveWay_;
  // The connections that wait, but for downloads; and the downloads that
  // wait for their client to take more.
  Chain waiting_{&Conn::waiting};
  Chain stalled_{&Conn::stalled};
};

}  // namespace http::detail

#include "http/downloads.h"

#include <mutex>

#include "http/output.h"

namespace http::detail {

namespace {

// A producer sends pieces one after another while its client takes each
// at once, up to this much, before the loop has the connection back and
// the other downloads their turn.
constexpr size_t kTurn = 4 << 20;

}  // namespace

void Downloads::Run(Conn& c, int job) {
  switch (job) {
    case kFirst:
      MakeFirst(c);
      return SendStart(c);
    case kMakeAhead:
      return MakeAhead(c);
    default:
      return Stream(c);
  }
}

void Downloads::MakeFirst(Conn& c) {
  Download& d = *c.download;
  responder_.Make(d, d.pieces[0]);
  Put(c, 0);
}

void Downloads::SendStart(Conn& c) {
  size_t moved = 0;
  Sent sent = c.broken ? Sent::Failed : TrySend(c, &moved);
  if (sent == Sent::Failed) c.broken = true;
  Download* d = c.download.get();
  bool make = false;
  if (sent != Sent::Failed && d != nullptr && !d->done && !d->failed) {
    std::lock_guard<std::mutex> lock(d->mu);
    make = sent == Sent::All ? MarkBeingMade(*d, d->out) : MakeAheadIfLent(*d);
  }
  if (make) PoolForPieces(*d).Push(&c, kMakeAhead);
  back_.Give(c);
}

void Downloads::SendNext(Conn& c) {
  if (NextPiece(c)) producers_.Push(&c, kStream);
}

bool Downloads::Closing(Download& d) {
  std::lock_guard<std::mutex> lock(d.mu);
  d.closed = d.making;
  return d.making;
}

// `d.mu` is held; the piece `slot` is not in the output: it is marked as
// being made by a producer, which the caller queues once `d.mu` is let go,
// or is itself (true, so that the caller does).
bool Downloads::MarkBeingMade(Download& d, int slot) {
  d.making = true;
  d.fill = slot;
  return true;
}

// `d.mu` is held, and the output holds a piece: whether the next one has a
// buffer to be made in while it goes out, one it kept or one lent now from
// the budget of large pieces. When the budget is spent it is made once the
// output has gone out, in the same buffer, so that thousands of stalled
// downloads hold a piece each.
bool Downloads::EnsureBufferAhead(Download& d) {
  Piece& p = d.pieces[1 - d.out];
  return p.buf.data() != nullptr || p.buf.Lend(NextWant(d));
}

bool Downloads::MakeAheadIfLent(Download& d) { return EnsureBufferAhead(d) && MarkBeingMade(d, 1 - d.out); }

// Held by the connection's holder, whose output has gone out: puts the
// piece made ahead in the output and has the one after it made; false,
// when it is still being made, and the producer that makes it then takes
// the connection on.
bool Downloads::NextPiece(Conn& c) {
  Download& d = *c.download;
  bool make = false, ready = false;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.ready) {
      if (!d.making) make = MarkBeingMade(d, d.out);
      d.parked = true;
    } else {
      d.ready = false;
      Put(c, d.fill);
      ready = true;
      if (!d.done && !d.failed) make = MakeAheadIfLent(d);
    }
  }
  if (make) PoolForPieces(d).Push(&c, kMakeAhead);
  return ready;
}

// Sends the download's pieces as far as its client takes them at once.
void Downloads::Stream(Conn& c) {
  size_t turn = 0;
  for (;;) {
    if (c.out.Empty()) {
      const Download& d = *c.download;
      if (d.done || d.failed || stopping_.load()) break;
      if (!NextPiece(c)) return;
    }
    size_t moved = 0;
    Sent sent = TrySend(c, &moved);
    turn += moved;
    if (sent == Sent::Failed) {
      c.broken = true;
      break;
    }
    if (sent == Sent::Blocked || turn >= kTurn || stopping_.load()) break;
  }
  back_.Give(c);
}

// Makes the download's next piece, while the connection is with the loop
// or a producer sends the piece before. When the connection waits for it,
// the piece goes out from another producer and the one after it is made
// here, so that whichever of reading and sending is slower goes on without
// waiting for a thread to wake.
void Downloads::MakeAhead(Conn& c) {
  Download& d = *c.download;
  size_t turn = 0;
  for (;;) {
    Piece& p = d.pieces[d.fill];
    responder_.Make(d, p);
    turn += p.n;
    bool closed = false, handOn = false, more = false;
    {
      std::lock_guard<std::mutex> lock(d.mu);
      d.making = false;
      closed = d.closed;
      if (!closed && d.parked) {
        d.parked = false;
        Put(c, d.fill);
        handOn = true;
        more = !d.done && !d.failed && MakeAheadIfLent(d);
      } else {
        d.ready = !closed;
      }
    }
    if (closed) return back_.Give(c);
    if (!handOn) return;
    producers_.Push(&c, kStream);
    if (!more) return;
    // The other downloads have their turn.
    if (turn >= kTurn) return PoolForPieces(d).Push(&c, kMakeAhead);
  }
}

}  // namespace http::detail

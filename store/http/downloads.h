// A download's pieces: each next one made ahead while the one before goes
// out, and sent by the producers as far as the client takes them at once.
// Its pieces are made on the producers, which all downloads share, or on
// the threads for backends when its source may stall. Each job hands the
// connection back to the loop once it is done with it, but for a piece
// made ahead while another holds the connection.
#pragma once

#include <atomic>

#include "http/conn.h"
#include "http/handback.h"
#include "http/pool.h"
#include "http/reply.h"

namespace http::detail {

class Downloads {
 public:
  // The jobs the threads are queued for: sending a download's pieces,
  // making its next piece, making its first piece once it has its
  // descriptor (and sending it).
  enum Job : int { kStream = 0, kMakeAhead = 1, kFirst = 2, kJobs = 3 };

  Downloads(Pool& producers, Pool& backend, const Responder& responder, const std::atomic<bool>& stopping,
            Handback& back)
      : producers_(producers), backend_(backend), responder_(responder), stopping_(stopping), back_(back) {}

  // On the thread the job was queued on.
  void Run(Conn& c, int job);
  // Whether the pieces of `d` are made on the threads for backends.
  bool OnBackend(const Download& d) const { return d.stalls && backend_.Size() > 0; }

  // On the thread that made the reply, or the one that has its
  // connection: makes the download's first piece.
  void MakeFirst(Conn& c);
  // On the thread that made the reply, whose head and start are in the
  // output: they go out from here at once, the next piece of a download is
  // made ahead, and the connection goes back to the loop, which sends the
  // rest.
  void SendStart(Conn& c);
  // From the loop, once the download has its descriptor: its first piece
  // is made and sent on the threads for its pieces.
  void QueueFirst(Conn& c) { PoolForPieces(*c.download).Push(&c, kFirst); }
  // From the loop, whose output of the download has gone out: a producer
  // sends the next piece; one still being made takes the connection on
  // once it is.
  void SendNext(Conn& c);
  // The connection closes: true when a producer makes its download's next
  // piece meanwhile, and then hands the connection back to be freed.
  static bool Closing(Download& d);

 private:
  Pool& PoolForPieces(const Download& d) { return OnBackend(d) ? backend_ : producers_; }
  static bool MarkBeingMade(Download& d, int slot);
  static bool EnsureBufferAhead(Download& d);
  static bool MakeAheadIfLent(Download& d);
  bool NextPiece(Conn& c);
  void Stream(Conn& c);
  void MakeAhead(Conn& c);

  Pool& producers_;
  Pool& backend_;
  const Responder& responder_;
  const std::atomic<bool>& stopping_;
  Handback& back_;
};

}  // namespace http::detail

// What the threads do with a whole request: a worker runs its handler; the
// rest of an answer that waits on a backend runs on the threads for
// backends, while the requests that wait there hold no more than their
// share of the descriptors for files (FileGrants); and the reply is begun
// on the thread that made it.
#pragma once

#include <cstdint>

#include "http/conn.h"
#include "http/downloads.h"
#include "http/filegrants.h"
#include "http/handback.h"
#include "http/pool.h"
#include "http/reply.h"
#include "http/server.h"

namespace http::detail {

class Answering {
 public:
  // The job of the threads for backends besides a download's (downloads.h):
  // running the rest of a handler that deferred it.
  static constexpr int kResume = Downloads::kJobs;

  Answering(const HTTPLimits& limits, Pool& backend, const Responder& responder, FileGrants& files,
            Downloads& downloads, Handback& back)
      : limits_(limits), backend_(backend), responder_(responder), files_(files), downloads_(downloads),
        back_(back) {}

  // On a worker: answers the request, or hands the rest its handler
  // deferred to the threads for backends.
  void Answer(Conn& c);
  // On a thread for backends: runs the rest of the answer.
  void ResumeDeferred(Conn& c);

 private:
  // A body of up to this much goes out with its head from a worker.
  static constexpr uint64_t kWithHead = 64 << 10;
  void Begin(Conn& c, bool worker);

  const HTTPLimits& limits_;
  Pool& backend_;
  const Responder& responder_;
  FileGrants& files_;
  Downloads& downloads_;
  Handback& back_;
};

}  // namespace http::detail

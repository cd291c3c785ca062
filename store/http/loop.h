// The event loop: takes connections, reads requests as they come and sends
// replies as their clients take them; hands whole requests to the workers
// and the sending of a long body, and the making of each next piece of it
// ahead of its turn, to the producers, and takes the connections back from
// them; hands what it is done with to the freer. It never blocks on the
// kernel's slow paths: it starts no thread, unmaps no buffer and opens and
// closes no file but the connections' own.
//
// Descriptors are counted for the whole process (descriptors.h). The
// connections that wait are kept in the order of their last progress, so
// that at the connection cap the one that has waited longest gives way to
// a new one; a download only once its client has taken nothing for
// `stallGiveWay`. A download takes a descriptor for its files once its
// handler has made it, before the first piece of its body is made, or
// waits for one in the order it came: one comes back when a download ends,
// or is given up by the download that has gone longest without its client
// taking a byte once that has gone on for `stallGiveWay`; one that waits
// `fileWait` is refused with 503. Other replies take none.
//
// While a connection is in the hands of a thread, or waits for a
// descriptor, the loop watches it for its client's leaving alone: what a
// request whose client has gone waits for is let go through its context.
//
// Its parts, each in a file of its own: the loop's turn and its threads
// (loop.cc), taking connections (accept.cc), the order in which waiting
// connections give way (giveway.cc), reading requests (reading.cc), the
// timers (timers.cc), sending replies (sending.cc), ending connections
// (closing.cc), the descriptors for requests' files (filequeue.cc), the
// jobs of the threads and the way back from them (handoff.cc), and the
// pieces of a download (downloads.cc).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

#include "http/budget.h"
#include "http/conn.h"
#include "http/descriptors.h"
#include "http/framing.h"
#include "http/freer.h"
#include "http/output.h"
#include "http/pool.h"
#include "http/reply.h"
#include "http/server.h"

namespace http::detail {

class Loop {
 public:
  Loop(HTTPLimits limits, const base::Context& ctx);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Makes the threads of the workers, the producers and the freer, once;
  // false when they cannot be had.
  bool StartThreads();
  // Serves `listen` until Shutdown(); false when serving failed.
  bool Run(int listen);
  // Callable from any thread; the requests in progress.
  int Shutdown();
  bool Stopping() const { return stopping_.load(); }
  bool Failed() const { return failed_; }
  bool Ready() const { return wake_ >= 0 && back_ >= 0; }
  uint64_t Held() const { return budget_.Held(); }

  Router router;

 private:
  struct Timer {
    Clock::time_point at;
    uint64_t id, gen;
    bool operator>(const Timer& o) const { return at > o.at; }
  };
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

  // What the loop watches a connection for while a thread has it, or while
  // it waits for a descriptor: its client's leaving, once (the client may
  // have sent more, which waits for the connection's next turn).
  static constexpr int kLeaving = EPOLLRDHUP | EPOLLONESHOT;
  // Epoll keys besides the connections' ids.
  static constexpr uint64_t kListenKey = 1, kWakeKey = 2, kBackKey = 3, kFirstId = 16;
  // The jobs of the producers: sending a download's pieces, making its next
  // piece, making its first piece once it has its descriptor; and of the
  // threads for backends that can stall, those three and running the rest
  // of a handler that deferred it.
  static constexpr int kStream = 0, kMakeAhead = 1, kFirst = 2, kResume = 3;

  // Taking connections, and the cap.
  void Accept(int listen);
  void PauseAccept(int listen, std::optional<Clock::time_point> until);
  void ResumeAccept(int listen);
  bool AtCap() const;

  // Which connection gives way at the cap.
  Conn* GivesWay(Clock::time_point now);
  bool Took(Conn& c);
  Conn* Stalled(Clock::time_point now);
  void MakeRoom(size_t room);

  // A connection's way through its requests.
  void OnReadable(Conn& c);
  void Departed(Conn& c);
  void Advance(Conn& c);
  void Dispatch(Conn& c);
  void Refuse(Conn& c, int status, std::string_view text, int retryAfter = 0);

  // Sending the reply, and the end of the request and of the connection.
  void Send(Conn& c);
  void Finish(Conn& c);
  void EndRequest(Conn& c);
  void Linger(Conn& c, bool shut);
  void Close(Conn& c);
  void DropDownload(Conn& c);

  // The descriptors for downloads' files.
  bool TakeFile();
  void PutFiles(int n, bool freed);
  void StartWork(Conn& c);
  void Queue(Conn& c);
  void Unqueue(Conn& c);
  void GrantFiles();
  void RefuseDownload(Conn& c);
  int Unserved() const;

  // The jobs of the workers and producers, which return connections to the
  // loop.
  void Work(Conn& c);
  // Requests whose answer waits on a backend, from their deferral to the
  // end of their download, are at most half the descriptors for files:
  // false when that many wait already.
  bool TakeDeferred();
  void PutDeferred(int n);
  void Produce(Conn& c, int kind);
  // The reply is made: a download takes its descriptor (or goes back to the
  // loop to wait for one) and has its first piece made; then it goes out.
  // A body of up to this much goes out with its head from a worker.
  static constexpr uint64_t kWithHead = 64 << 10;
  void Begin(Conn& c, bool worker);
  void MakeFirst(Conn& c);
  void StartSending(Conn& c);
  void ReturnToLoop(Conn& c);
  void TakeReturned();

  // A download's pieces.
  Pool& Makers(const Download& d);
  bool MarkBeingMade(Download& d, int slot);
  bool EnsureBufferAhead(Download& d);
  bool MakeAheadIfLent(Download& d);
  bool NextPiece(Conn& c);
  void Stream(Conn& c);
  void MakeAhead(Conn& c);

  void Watch(Conn& c, int events);

  // The timers; how often a download whose client takes nothing of what
  // the system holds for it is looked at for what it took meanwhile.
  Clock::duration AckLook() const {
    return std::min<Clock::duration>(std::chrono::seconds(1), limits_.writeTimeout / 8);
  }
  void SetTimer(Conn& c, Clock::time_point at);
  void ExpireTimers();
  void OnTimeout(Conn& c);
  int NextWait() const;

  // The waiting connections, by their last progress.
  void MarkProgress(Conn& c, Clock::time_point now);
  void PutFirstToGiveWay(Conn& c);
  void Unlist(Conn& c);

  HTTPLimits limits_;
  Budget budget_;
  // The parent of the requests' contexts, ended by Shutdown().
  base::Context serving_;
  base::CancelFunc stopServing_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> busy_{0};
  Framing framing_;
  Responder responder_;
  Descriptors& desc_;
  bool failed_ = false;

  int ep_ = -1;
  int wake_ = -1;  // eventfd, readable from Shutdown() on
  // eventfd: workers or producers have returned connections, or a
  // descriptor for files has come back while requests wait for one.
  int back_ = -1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> closed_;  // to the freer once the events at hand are done
  // Closed while a producer made their download's next piece: freed once
  // it gives them back.
  std::unordered_map<Conn*, std::unique_ptr<Conn>> ending_;
  bool started_ = false;  // the threads are made
  bool joined_ = false;   // the workers and producers have ended
  uint64_t nextId_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  size_t peakConns_ = 0;
  bool accepting_ = true;
  std::optional<Clock::time_point> acceptAgain_;
  // The connections that wait, but for downloads; and the downloads that
  // wait for their client to take more (in Sending).
  Chain waiting_{&Conn::waiting};
  Chain stalled_{&Conn::stalled};

  // The downloads that wait for a descriptor for their files, in the order
  // they came (ids of connections that may have moved on since).
  std::deque<uint64_t> fileWaiters_;
  std::atomic<int> queued_{0};
  // Descriptors for files this server's downloads hold, and of those the
  // ones on their way back (with the freer).
  std::atomic<size_t> files_{0};
  std::atomic<int> freeing_{0};
  // Requests whose answer waits on a backend (see TakeDeferred).
  std::atomic<size_t> deferred_{0};

  std::mutex returnedMu_;
  std::vector<Conn*> returned_;

  Freer freer_;
  Pool workers_, producers_, backend_;
};

}  // namespace http::detail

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
// `stallGiveWay` (giveway.h). A download takes a descriptor for its files
// once its handler has made it, before the first piece of its body is
// made, or waits for one in the order it came: one comes back when a
// download ends, or is given up by the download that has gone longest
// without its client taking a byte once that has gone on for
// `stallGiveWay`; one that waits `fileWait` is refused with 503
// (filegrants.h). Other replies take none.
//
// While a connection is in the hands of a thread, or waits for a
// descriptor, the loop watches it for its client's leaving alone: what a
// request whose client has gone waits for is let go through its context.
//
// The loop keeps each connection's state (conn.h) and moves it on; its
// files, in the order a request goes through them: the loop's turn, its
// threads and the connections they hand back (loop.cc), the deadlines and
// what happens when one passes (timeouts.cc), taking connections
// (accept.cc), reading requests (reading.cc), the downloads that wait for
// a descriptor (queued.cc), sending replies (sending.cc) and ending
// requests and connections (closing.cc). What the threads do with a request
// is answering.h's, and with a download's pieces downloads.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

#include "http/answering.h"
#include "http/budget.h"
#include "http/conn.h"
#include "http/descriptors.h"
#include "http/downloads.h"
#include "http/filegrants.h"
#include "http/framing.h"
#include "http/freer.h"
#include "http/giveway.h"
#include "http/handback.h"
#include "http/poller.h"
#include "http/pool.h"
#include "http/reply.h"
#include "http/server.h"
#include "http/timers.h"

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
  bool Ready() const { return wake_ >= 0 && handback_.Ready(); }
  uint64_t Held() const { return budget_.Held(); }

  Router router;

 private:
  // What the loop watches a connection for while a thread has it, or while
  // it waits for a descriptor: its client's leaving, once (the client may
  // have sent more, which waits for the connection's next turn).
  static constexpr int kLeaving = EPOLLRDHUP | EPOLLONESHOT;
  // Epoll keys besides the connections' ids.
  static constexpr uint64_t kListenKey = 1, kWakeKey = 2, kBackKey = 3, kFirstId = 16;

  // The connections the threads hand back.
  void TakeReturned();

  // The deadlines.
  void ExpireTimers();
  void OnTimeout(Conn& c);
  int NextWait() const;

  // Taking connections, and the cap.
  void Accept(int listen);
  void PauseAccept(int listen, std::optional<Clock::time_point> until);
  void ResumeAccept(int listen);
  bool AtCap() const;
  void MakeRoom(size_t room);

  // A connection's way through its requests.
  void OnReadable(Conn& c);
  void Departed(Conn& c);
  void Advance(Conn& c);
  void Dispatch(Conn& c);

  // The downloads that wait for a descriptor for their files.
  void Queue(Conn& c);
  void GrantFiles();
  void RefuseDownload(Conn& c);

  // Sending the reply. Send is true when the reply has gone out whole and
  // the connection waits for its next request, which the caller takes on
  // (Advance): that may have come already.
  void Refuse(Conn& c, int status, std::string_view text, int retryAfter = 0);
  [[nodiscard]] bool Send(Conn& c);
  [[nodiscard]] bool Finish(Conn& c);

  // The end of the request and of the connection.
  void EndRequest(Conn& c);
  void Linger(Conn& c, bool shut);
  void Close(Conn& c);
  void DropDownload(Conn& c);

  HTTPLimits limits_;
  // How often a download whose client takes nothing of what the system
  // holds for it is looked at for what it took meanwhile.
  const Clock::duration ackLook_;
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

  Poller poller_;
  int wake_ = -1;  // eventfd, readable from Shutdown() on
  // What the threads hand back; its eventfd is readable once they have, or
  // once a descriptor for files has come back while downloads wait for one.
  Handback handback_;
  Conns conns_;
  std::vector<std::unique_ptr<Conn>> closed_;  // to the freer once the events at hand are done
  // Closed while a producer made their download's next piece: freed once
  // it gives them back.
  std::unordered_map<Conn*, std::unique_ptr<Conn>> ending_;
  bool started_ = false;  // the threads are made
  bool joined_ = false;   // the workers and producers have ended
  uint64_t nextId_;
  Timers timers_{conns_};
  size_t peakConns_ = 0;
  bool accepting_ = true;
  std::optional<Clock::time_point> acceptAgain_;
  GiveWayOrder order_;
  FileGrants files_;

  Freer freer_;
  Pool workers_, producers_, backend_;
  Downloads downloads_;
  Answering answering_;
};

}  // namespace http::detail

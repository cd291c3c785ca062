// The event loop: takes connections, reads requests as they come and sends
// replies as their clients take them; hands whole requests to the workers
// and the sending of a long body, and the making of each next piece of it
// ahead of its turn, to the producers, and takes the connections back from
// them. The connections that wait are kept in the order of their last
// progress, so that at the connection cap the one that has waited longest
// gives way to a new one; a download counts at the cap with its open body.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/budget.h"
#include "http/conn.h"
#include "http/framing.h"
#include "http/pool.h"
#include "http/reply.h"
#include "http/server.h"

namespace http::detail {

class Loop {
 public:
  explicit Loop(HTTPLimits limits);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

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

  // Taking connections, and the cap.
  void Accept(int listen);
  void PauseAccept(int listen, std::optional<Clock::time_point> until);
  void ResumeAccept(int listen);
  size_t Taken() const;
  bool AtCap() const;
  void MakeRoom(size_t room);

  // A connection's way through its requests.
  void OnReadable(Conn& c);
  void OnTimeout(Conn& c);
  void Advance(Conn& c);
  void Dispatch(Conn& c);
  void Refuse(Conn& c, int status, std::string_view text);
  void Send(Conn& c);
  void Finish(Conn& c);
  void EndRequest(Conn& c);
  void Linger(Conn& c, bool shut);
  void Close(Conn& c);
  void DropDownload(Conn& c);

  // Workers and producers give connections back.
  void Work(Conn& c);
  void StartMaking(Conn& c, int slot);
  bool LendAhead(Download& d);
  void MakeAheadIfLent(Conn& c);
  bool NextPiece(Conn& c);
  void Stream(Conn& c);
  void MakeAhead(Conn& c);
  void GiveBack(Conn& c);
  void TakeBack();

  void Watch(Conn& c, int events);
  void SetTimer(Conn& c, Clock::time_point at);
  void ExpireTimers();
  int NextWait() const;

  // The waiting connections, by their last progress.
  void Touch(Conn& c, Clock::time_point now);
  void ListFirst(Conn& c);
  void Unlist(Conn& c);

  HTTPLimits limits_;
  Budget budget_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> busy_{0};
  Framing framing_;
  Responder responder_;
  bool failed_ = false;

  int ep_ = -1;
  int wake_ = -1;  // eventfd, readable from Shutdown() on
  int back_ = -1;  // eventfd: workers or producers have given connections back
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> closed_;  // freed once the events at hand are done
  // Closed while a producer made their download's next piece: freed once
  // it gives them back.
  std::unordered_map<Conn*, std::unique_ptr<Conn>> ending_;
  size_t opened_ = 0;    // downloads whose body is open
  bool joined_ = false;  // the workers and producers have ended
  uint64_t nextId_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  size_t maxConns_ = 1024;
  size_t peakConns_ = 0;
  bool accepting_ = true;
  std::optional<Clock::time_point> acceptAgain_;
  Conn* oldest_ = nullptr;
  Conn* newest_ = nullptr;

  std::mutex backMu_;
  std::vector<Conn*> given_;

  Pool workers_, producers_;
};

}  // namespace http::detail

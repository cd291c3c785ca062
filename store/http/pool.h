// Threads that take connections off a queue and run one job on each (of
// the kind it was queued for): made as jobs come, up to a most; a few of
// them wait a while for the next job, the others end with their stacks.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/conn.h"

namespace http::detail {

class Pool {
 public:
  Pool(int most, int idleKept, std::function<void(Conn&, int kind)> job)
      : most_(most), idleKept_(idleKept), job_(std::move(job)) {}
  ~Pool() { (void)Stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Push(Conn* c, int kind = 0);
  // Makes a thread for a waiting job when there is none at all (one could
  // not be made before).
  void Retry();
  // Waits for the jobs running, and for those they queue meanwhile; returns
  // the connections of the jobs queued before and not yet begun.
  std::vector<Conn*> Stop();

 private:
  void Spawn();
  void Run(std::list<std::thread>::iterator self);
  void Reap();

  const int most_, idleKept_;
  std::function<void(Conn&, int)> job_;
  std::mutex mu_;
  std::condition_variable cv_, ended_;
  std::deque<std::pair<Conn*, int>> jobs_;
  int threads_ = 0, idle_ = 0;
  bool stop_ = false;
  std::list<std::thread> all_;
  std::vector<std::list<std::thread>::iterator> done_;
};

}  // namespace http::detail

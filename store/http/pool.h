// The threads that answer requests and make and send downloads' pieces: a
// Pool runs one job on each connection it is given (of the kind it was
// queued for), on a fixed number of threads that take the connections off
// one queue in turn. They are all made before the server serves and none
// after, so that the event loop never starts or reaps a thread (nor the
// freer's, freer.h). The queue does not grow without bound: a connection
// is in at most one queue at a time, and connections are capped.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/conn.h"

namespace http::detail {

class Pool {
 public:
  Pool(int threads, std::function<void(Conn&, int kind)> job) : size_(threads), job_(std::move(job)) {}
  ~Pool() { (void)Stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Makes the threads; false when not one could be made.
  bool Start();
  // The threads it is made for.
  int Size() const { return size_; }
  void Push(Conn* c, int kind = 0);
  // Waits for the jobs running, and for those they queue meanwhile; returns
  // the connections of the jobs queued before and not yet begun.
  std::vector<Conn*> Stop();

 private:
  void Run();

  void Ring(int threads);

  const int size_;
  std::function<void(Conn&, int)> job_;
  std::mutex mu_;  // held only to queue or take a job
  std::deque<std::pair<Conn*, int>> jobs_;
  bool stop_ = false;
  int sleeping_ = 0;  // threads that wait for a job
  // Changed, with a wake of as many threads as called, when a job comes
  // while threads wait: a thread sleeps on it in the kernel, neither
  // spinning nor yielding first, and a job wakes one thread.
  std::atomic<uint32_t> rung_{0};
  std::vector<std::thread> threads_;
};

}  // namespace http::detail

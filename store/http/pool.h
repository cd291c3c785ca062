// The server's threads besides the event loop, all made before it serves
// and none after, so that the loop never starts or reaps a thread:
//   - a Pool runs one job on each connection it is given (of the kind it
//     was queued for), on a fixed number of threads that take the
//     connections off one queue in turn;
//   - the Freer frees what the loop is done with (closed connections,
//     downloads with their open files and their piece buffers, large
//     buffers) and hands memory back to the system, so that the loop never
//     waits on unmapping memory or closing files.
// Neither queue grows without bound: a connection is in at most one of
// them at a time, and connections are capped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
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

class Freer {
 public:
  // `freed(n)` is called on the freer's thread once `n` of the descriptors
  // for files that what it freed held are closed.
  explicit Freer(std::function<void(int n)> freed) : freed_(std::move(freed)) {}
  ~Freer() { Stop(); }
  Freer(const Freer&) = delete;
  Freer& operator=(const Freer&) = delete;

  bool Start();
  // Frees what is still given, then ends its thread.
  void Stop();

  void Free(std::vector<std::unique_ptr<Conn>>& conns);
  void Free(std::unique_ptr<Download> d);
  void Free(std::string s);
  void Free(Pages p);
  // Hands the heap's free memory back to the system.
  void Trim();

 private:
  struct Batch {
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<std::unique_ptr<Download>> downloads;
    std::vector<std::string> strings;
    std::vector<Pages> pages;
    bool trim = false;
    bool Empty() const { return conns.empty() && downloads.empty() && strings.empty() && pages.empty() && !trim; }
  };
  void Run();
  void Wake(std::unique_lock<std::mutex>& lock);

  std::function<void(int)> freed_;
  std::mutex mu_;
  std::condition_variable cv_;
  Batch given_;
  bool stop_ = false, running_ = false;
  std::thread thread_;
};

}  // namespace http::detail

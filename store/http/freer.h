// The freer: a thread of its own, made before the server serves, that frees
// what the event loop is done with (closed connections, downloads with
// their open files and their piece buffers, large buffers) and hands memory
// back to the system, so that the loop never waits on unmapping memory or
// closing files. What it is given is bounded as connections are.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/conn.h"

namespace http::detail {

class Freer {
 public:
  // `freed(files, stores)` is called on the freer's thread once `files` of
  // the descriptors for files that what it freed held are closed, and
  // `stores` downloads that held a place among those that wait on a
  // backend have ended.
  explicit Freer(std::function<void(int files, int stores)> freed) : freed_(std::move(freed)) {}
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

  std::function<void(int, int)> freed_;
  std::mutex mu_;
  std::condition_variable cv_;
  Batch given_;
  bool stop_ = false, running_ = false;
  std::thread thread_;
};

}  // namespace http::detail

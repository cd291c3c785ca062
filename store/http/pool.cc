#include "http/pool.h"

#include <chrono>
#include <system_error>

namespace http::detail {

using namespace std::chrono_literals;

void Pool::Push(Conn* c, int kind) {
  std::lock_guard<std::mutex> lock(mu_);
  Reap();
  jobs_.emplace_back(c, kind);
  if (idle_ >= static_cast<int>(jobs_.size())) {
    cv_.notify_one();
    return;
  }
  Spawn();
}

void Pool::Retry() {
  std::lock_guard<std::mutex> lock(mu_);
  Reap();
  if (!jobs_.empty() && threads_ == 0) Spawn();
}

std::vector<Conn*> Pool::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  stop_ = true;
  std::vector<Conn*> waiting;
  for (auto [c, kind] : jobs_) waiting.push_back(c);
  jobs_.clear();
  cv_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
  Reap();
  return waiting;
}

// `mu_` is held.
void Pool::Spawn() {
  if (stop_ || threads_ >= most_) return;
  auto it = all_.emplace(all_.end());
  try {
    *it = std::thread([this, it] { Run(it); });
    threads_++;
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for one that ends.
    all_.erase(it);
  }
}

void Pool::Run(std::list<std::thread>::iterator self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (jobs_.empty() && !stop_ && idle_ < idleKept_) {
      idle_++;
      bool woke = cv_.wait_for(lock, 10s, [&] { return !jobs_.empty() || stop_; });
      idle_--;
      if (!woke) break;
    }
    if (jobs_.empty()) break;
    auto [c, kind] = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    job_(*c, kind);
    lock.lock();
  }
  threads_--;
  done_.push_back(self);
  ended_.notify_all();
}

// Joins the threads that have ended; `mu_` is held.
void Pool::Reap() {
  for (auto it : done_) {
    it->join();
    all_.erase(it);
  }
  done_.clear();
}

}  // namespace http::detail

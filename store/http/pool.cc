#include "http/pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <limits>
#include <system_error>

namespace http::detail {

bool Pool::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < size_; i++) {
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the pool serves with those it has
    }
  }
  return !threads_.empty();
}

void Pool::Push(Conn* c, int kind) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.emplace_back(c, kind);
    wake = sleeping_ > 0;
  }
  if (wake) Ring(1);
}

void Pool::Ring(int threads) {
  rung_.fetch_add(1);
  (void)::syscall(SYS_futex, &rung_, FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0);
}

std::vector<Conn*> Pool::Stop() {
  std::vector<Conn*> waiting;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (auto [c, kind] : jobs_) waiting.push_back(c);
    jobs_.clear();
    threads.swap(threads_);
  }
  Ring(std::numeric_limits<int>::max());
  for (auto& t : threads) t.join();
  // Queued by the last jobs, with no thread left to take them.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto [c, kind] : jobs_) waiting.push_back(c);
  jobs_.clear();
  return waiting;
}

void Pool::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto [c, kind] = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      job_(*c, kind);
      lock.lock();
      continue;
    }
    if (stop_) return;
    // A job queued from here on changes `rung_` before it wakes anyone, so
    // the wait below returns at once if it comes before the wait begins.
    sleeping_++;
    uint32_t seen = rung_.load();
    lock.unlock();
    (void)::syscall(SYS_futex, &rung_, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    lock.lock();
    sleeping_--;
  }
}

}  // namespace http::detail

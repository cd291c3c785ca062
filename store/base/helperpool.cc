#include "base/helperpool.h"

#include <algorithm>
#include <atomic>

namespace base {

struct HelperPool::Batch {
  Batch(size_t n, size_t helpers, const std::function<void(size_t)>* step)
      : n(n), helpers(helpers), step(step), start(std::chrono::steady_clock::now()) {}
  const size_t n;
  const size_t helpers;  // the most that may help
  // Only called for a step numbered below n, which the caller waits for;
  // a helper that comes after the last step was taken never touches it.
  const std::function<void(size_t)>* step;
  const std::chrono::steady_clock::time_point start;
  std::atomic<size_t> next{0};
  std::atomic<size_t> ended{0};
  std::atomic<bool> first{true};  // no helper has come yet
  bool withdrawn = false;         // under the pool's mu_: asks no longer wanted
  // The caller sleeps here until the last step has ended.
  std::mutex mu;
  std::condition_variable cv;
};

HelperPool::HelperPool(int threads, size_t queued) : queued_(queued) {
  threads_.reserve(static_cast<size_t>(std::max(threads, 0)));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

HelperPool::~HelperPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void HelperPool::Work(Batch& b) {
  for (;;) {
    const size_t i = b.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= b.n) return;
    (*b.step)(i);
    if (b.ended.fetch_add(1, std::memory_order_acq_rel) + 1 == b.n) {
      std::lock_guard<std::mutex> lock(b.mu);
      b.cv.notify_all();
    }
  }
}

void HelperPool::askLocked(const std::shared_ptr<Batch>& b, size_t count) {
  size_t asked = 0;
  while (asked < count && asks_.size() < queued_) {
    asks_.push_back(b);
    ++asked;
  }
  if (asked > 0 && sleeping_ > 0) cv_.notify_one();
}

bool HelperPool::worthHelping(const Batch& b) {
  // At the pace of the steps so far, the steps that no thread has begun
  // would take the caller's thread longer than it has gone on: slow steps
  // (a disk read each), or many. Fewer, from memory, are over sooner than
  // helpers could join in, and helpers that took the last of them would
  // only keep the caller waiting for their wake.
  const size_t next = std::min(b.next.load(std::memory_order_relaxed), b.n);
  const size_t ended = b.ended.load(std::memory_order_relaxed);
  return next < b.n && (ended == 0 || b.n - next > ended);
}

void HelperPool::Loop() {
  for (;;) {
    std::shared_ptr<Batch> b;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++sleeping_;
      cv_.wait(lock, [&] { return stop_ || !asks_.empty(); });
      --sleeping_;
      if (asks_.empty()) return;
      b = std::move(asks_.front());
      asks_.pop_front();
      // Each helper woken wakes the next while asks wait, so that no
      // thread pays for more than one wake.
      if (!asks_.empty() && sleeping_ > 0) cv_.notify_one();
    }
    if (b->first.exchange(false)) {
      std::this_thread::sleep_until(b->start + kHelpAfter);
      if (!worthHelping(*b)) continue;
      // The others are called too.
      std::lock_guard<std::mutex> lock(mu_);
      if (!b->withdrawn && b->helpers > 1) askLocked(b, b->helpers - 1);
    }
    Work(*b);
  }
}

void HelperPool::Run(size_t n, size_t most, const std::function<void(size_t)>& step) {
  if (n == 0) return;
  // The calling thread is one of the `most`.
  const size_t helpers = std::min(n, std::max<size_t>(most, 1)) - 1;
  auto b = std::make_shared<Batch>(n, helpers, &step);
  if (helpers > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    askLocked(b, 1);
  }
  Work(*b);
  if (helpers > 0) {
    // Asks that no helper took are withdrawn rather than left to wait in
    // the queue for nothing.
    std::lock_guard<std::mutex> lock(mu_);
    b->withdrawn = true;
    std::erase(asks_, b);
  }
  if (b->ended.load(std::memory_order_acquire) == n) return;
  std::unique_lock<std::mutex> lock(b->mu);
  b->cv.wait(lock, [&] { return b->ended.load(std::memory_order_acquire) == n; });
}

}  // namespace base

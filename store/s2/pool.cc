#include "store/s2/detail/pool.h"

#include <algorithm>

namespace store::s2::detail {

WorkerPool& WorkerPool::Shared() {
  static WorkerPool pool(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads));
  return pool;
}

WorkerPool::WorkerPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; i++) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(Task* task) {
  task->next_ = nullptr;
  {
    std::lock_guard lock(mu_);
    if (tail_ != nullptr) {
      tail_->next_ = task;
    } else {
      head_ = task;
    }
    tail_ = task;
  }
  cv_.notify_one();
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || head_ != nullptr; });
    // Queued work is finished even when stopping, so no writer waits forever.
    if (head_ == nullptr) return;
    Task* task = head_;
    head_ = task->next_;
    if (head_ == nullptr) tail_ = nullptr;
    lock.unlock();
    task->Run();
    lock.lock();
  }
}

}  // namespace store::s2::detail

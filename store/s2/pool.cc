/*
 * Runs queued tasks on a fixed set of threads, starting them in queue order. Submit appends to a
 * linked list guarded by mu_, each worker's Loop pops from its head and runs the task without the
 * lock, and TryTake can unlink a task still waiting. An idle worker polls queued_ briefly, then
 * sleeps on cv_. A task must stay alive until it has run or been taken back.
 */
#include "s2/detail/pool.h"

#include <algorithm>

#include "s2/detail/spin.h"

namespace s2::detail {

WorkerPool& WorkerPool::Shared() {
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound.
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
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (tail_ != nullptr) {
      tail_->next_ = task;
    } else {
      head_ = task;
    }
    tail_ = task;
    queued_.fetch_add(1, std::memory_order_seq_cst);
    // A spinning worker checks head_ under mu_ before it sleeps, so a task queued without a
    // wake-up is still found.
    wake = sleepers_ > 0 && spinning_.load(std::memory_order_seq_cst) == 0;
  }
  if (wake) cv_.notify_one();
}

bool WorkerPool::TryTake(Task* task) {
  std::lock_guard lock(mu_);
  Task* prev = nullptr;
  for (Task* t = head_; t != nullptr; prev = t, t = t->next_) {
    if (t != task) continue;
    (prev ? prev->next_ : head_) = t->next_;
    if (tail_ == t) tail_ = prev;
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void WorkerPool::Loop() {
  // A writer in full flow submits its next block within microseconds, and
  // waking a sleeping thread takes far longer than that.
  constexpr auto kSpin = std::chrono::microseconds(200);
  std::unique_lock lock(mu_);
  for (;;) {
    if (head_ == nullptr && !stop_) {
      const auto until = std::chrono::steady_clock::now() + kSpin;
      spinning_.fetch_add(1, std::memory_order_seq_cst);
      while (head_ == nullptr && !stop_) {
        lock.unlock();
        // All rounds share one 200-microsecond budget: when another worker takes the task first,
        // only the rest is spent.
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now()).count());
        bool seen = left > 0 && SpinUntil([this] { return queued_.load(std::memory_order_relaxed) > 0; }, left);
        lock.lock();
        if (!seen) break;
      }
      spinning_.fetch_sub(1, std::memory_order_seq_cst);
    }
    while (head_ == nullptr && !stop_) {
      sleepers_++;
      cv_.wait(lock);
      sleepers_--;
    }
    // Queued work is finished even when stopping, so no writer waits forever.
    if (head_ == nullptr) return;
    Task* task = head_;
    head_ = task->next_;
    if (head_ == nullptr) tail_ = nullptr;
    queued_.fetch_sub(1, std::memory_order_relaxed);
    active_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    // next_ was read above and the task is not touched after Run, so the pool does not hinder its
    // reuse.
    task->Run();
    active_.fetch_sub(1, std::memory_order_relaxed);
    lock.lock();
  }
}

}  // namespace s2::detail

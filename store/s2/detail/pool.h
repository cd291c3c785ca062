// The process-wide pool that compresses blocks for every open writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace s2::detail {

class WorkerPool {
 public:
  // Intrusive, so queueing a block allocates nothing.
  class Task {
   public:
    virtual void Run() = 0;

   protected:
    ~Task() = default;

   private:
    friend class WorkerPool;
    Task* next_ = nullptr;
  };

  // One thread per processor, at most kMaxThreads; started on first use.
  static WorkerPool& Shared();
  static constexpr unsigned kMaxThreads = 64;

  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task* task);
  // Takes `task` back when no worker has started it yet, so that a caller
  // about to wait for it can run it itself.
  bool TryTake(Task* task);
  unsigned size() const { return static_cast<unsigned>(threads_.size()); }
  // Threads running a task now.
  unsigned Active() const { return static_cast<unsigned>(active_.load(std::memory_order_relaxed)); }
  // Whether tasks wait for a thread.
  bool Queued() const { return queued_.load(std::memory_order_relaxed) > 0; }

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  Task* head_ = nullptr;
  Task* tail_ = nullptr;
  bool stop_ = false;
  int sleepers_ = 0;              // workers blocked on cv_
  std::atomic<int> queued_{0};    // lets spinning workers look without the lock
  std::atomic<int> spinning_{0};  // workers polling queued_; they need no wake-up
  std::atomic<int> active_{0};    // workers running a task
  std::vector<std::thread> threads_;
};

}  // namespace s2::detail

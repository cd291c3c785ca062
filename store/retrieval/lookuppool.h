// The threads that help lookups run their per-day steps side by side: a
// fixed number, made once for the process (before the first request) and
// never after, that take the steps of every lookup off one bounded queue.
//
// A lookup never waits for a thread of the pool: its own thread runs its
// steps too, taking the next one not yet begun, so a lookup whose helpers
// are all busy (a slow disk holding them, other lookups) goes on one step
// after the other on its own thread. What a stalled disk holds of the pool
// is at most its threads, and no lookup depends on them.
//
// Steps answered from memory take microseconds, less than waking a thread:
// one helper comes at first, and kHelpAfter after the lookup started it
// helps, and calls the others, only if the steps not begun yet would take
// the lookup's own thread longer than that again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace retrieval {

class LookupPool {
 public:
  // The pool every finder of the process shares; made on first use and
  // never torn down (a helper may still be in a stalled read at exit).
  static LookupPool& Shared();
  // With the lookup's own thread, one lookup can ask 16 days at once.
  static constexpr int kThreads = 15;
  static constexpr std::chrono::microseconds kHelpAfter{100};

  // `threads` helpers; at most `queued` asks for help wait at once.
  LookupPool(int threads, size_t queued);
  // Waits for the helpers, which end once no lookup runs.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Runs step(0) to step(n-1), each once, at most `most` at a time: on the
  // calling thread and on helpers that are free. Returns once every step
  // has ended. A step must not throw.
  void Run(size_t n, size_t most, const std::function<void(size_t)>& step);

 private:
  struct Batch;
  void Loop();
  // Asks for up to `count` more helpers for `b`, as far as the queue has
  // room; with mu_ held.
  void askLocked(const std::shared_ptr<Batch>& b, size_t count);
  static void Work(Batch& b);
  // Whether `b`, some time after it started, should have helpers.
  static bool worthHelping(const Batch& b);

  const size_t queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  // One entry per helper a lookup asked for; a helper that takes one works
  // on that lookup until none of its steps is left.
  std::deque<std::shared_ptr<Batch>> asks_;
  bool stop_ = false;
  int sleeping_ = 0;  // helpers waiting for an ask
  std::vector<std::thread> threads_;
};

}  // namespace retrieval

// Threads that help a caller run its steps side by side (a lookup's
// per-day steps, the checks of an archive's members, the parts of a large
// ranged read): a fixed number, made once and never after, that take the
// steps of every caller off one bounded queue.
//
// A caller never waits for a thread of the pool: its own thread runs its
// steps too, taking the next one not yet begun, so a caller whose helpers
// are all busy (a slow disk or store holding them, other callers) goes on
// one step after the other on its own thread. What a stall holds of the
// pool is at most its threads, and no caller depends on them.
//
// Steps answered from memory take microseconds, less than waking a thread:
// one helper comes at first, and kHelpAfter after the caller started it
// helps, and calls the others, only if the steps not begun yet would take
// the caller's own thread longer than that again.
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

namespace base {

class HelperPool {
 public:
  static constexpr std::chrono::microseconds kHelpAfter{100};

  // `threads` helpers; at most `queued` asks for help wait at once.
  HelperPool(int threads, size_t queued);
  // Waits for the helpers, which end once no caller runs. A pool made for
  // the whole process is never torn down: a helper may still be in a
  // stalled read at exit.
  ~HelperPool();
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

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
  // One entry per helper a caller asked for; a helper that takes one works
  // on that caller's steps until none is left.
  std::deque<std::shared_ptr<Batch>> asks_;
  bool stop_ = false;
  int sleeping_ = 0;  // helpers waiting for an ask
  std::vector<std::thread> threads_;
};

}  // namespace base

#include "base/helperpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Steps that wait until released, counting how many wait at once.
struct HeldSteps {
  std::mutex mu;
  std::condition_variable cv;
  int in = 0, most = 0;
  bool released = false;
  void Step() {
    std::unique_lock<std::mutex> lock(mu);
    most = std::max(most, ++in);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    --in;
  }
  // Whether `n` steps wait at once within a minute (a loaded machine may
  // take a while to run the helpers).
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(1), [&] { return in >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Forty steps at most sixteen at once run sixteen side by side, never more,
// and each of them once.
TEST(HelperPool, RunsStepsSideBySideUpToTheBound) {
  base::HelperPool pool(32, 64);
  HeldSteps held;
  std::vector<std::atomic<int>> ran(40);
  std::thread lookup([&] {
    pool.Run(40, 16, [&](size_t i) {
      ran[i]++;
      held.Step();
    });
  });
  EXPECT_TRUE(held.WaitFor(16));
  held.Release();
  lookup.join();
  EXPECT_EQ(held.most, 16);
  for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i].load(), 1) << "step " << i;
}

// The helpers held by steps that do not end (a disk that stalls) and the
// queue of asks full leave another lookup to run its steps on its own
// thread, one after the other.
TEST(HelperPool, ALookupGoesOnWhileEveryHelperIsHeld) {
  base::HelperPool pool(1, 1);
  HeldSteps held;
  std::thread stalled([&] { pool.Run(2, 16, [&](size_t) { held.Step(); }); });
  ASSERT_TRUE(held.WaitFor(2));  // on its own thread and the helper
  // Another lookup stalled on its own thread, whose ask fills the queue.
  HeldSteps held2;
  std::atomic<int> ran2{0};
  std::thread asking([&] {
    pool.Run(2, 16, [&](size_t) {
      ran2++;
      held2.Step();
    });
  });
  ASSERT_TRUE(held2.WaitFor(1));
  std::vector<int> order;
  pool.Run(20, 16, [&](size_t i) { order.push_back(static_cast<int>(i)); });
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, want);
  held.Release();
  held2.Release();
  stalled.join();
  asking.join();
  EXPECT_EQ(ran2.load(), 2);
}

}  // namespace

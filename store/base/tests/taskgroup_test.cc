/*
 * Runs small concurrent tasks through a task group to check first-error reporting, context
 * cancellation and the concurrency limit; results shared through atomics are judged after Wait.
 */
#include "base/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/delay.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, FirstErrorWinsAndCancelsOthers) {
  TaskGroup g(Context::Background());
  std::atomic<bool> waiter_saw_cancel{false};
  g.Start([&] {
    // The second task's failure must cancel this delay, or the test would last 30 seconds.
    Status s = Delay(g.context(), 30s);
    waiter_saw_cancel = !s.ok();
    // This task fails too, but only after the cancel, so its message must not replace "first".
    return Errorf("waiter: {}", s.ok() ? "elapsed" : s.error().Message());
  });
  g.Start([] { return Status(Errorf("first")); });
  Status s = g.Wait();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "first");
  EXPECT_TRUE(waiter_saw_cancel);
  EXPECT_EQ(g.context().Cause()->Message(), "first");
}

TEST(TaskGroup, AllSucceed) {
  TaskGroup g(Context::Background());
  std::atomic<int> n{0};
  for (int i = 0; i < 8; i++) g.Start([&] { n++; return Ok(); });
  EXPECT_TRUE(g.Wait().ok());
  EXPECT_EQ(n, 8);
  // Wait ends the group's context.
  EXPECT_TRUE(g.context().Done());
}

TEST(TaskGroup, LimitCapsConcurrency) {
  TaskGroup g;
  g.SetLimit(2);
  std::atomic<int> running{0}, peak{0};
  for (int i = 0; i < 10; i++) {
    g.Start([&] {
      int now = ++running;
      int p = peak.load();
      // A failed exchange reloads p, so a lower count cannot overwrite a higher peak.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
      return Ok();
    });
  }
  EXPECT_TRUE(g.Wait().ok());
  EXPECT_LE(peak, 2);
  EXPECT_GE(peak, 1);
}

}  // namespace
}  // namespace base

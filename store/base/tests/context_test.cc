/*
 * Checks how contexts end and how a delay reacts to that. An ending travels from parent to child
 * and not back, and it carries both a kind, cancelled or deadline passed, and the reason given by
 * whoever cancelled. Delay sleeps on a context and turns its end into an "Interrupted" error that
 * still answers to that kind. Time limits are loose on the upper side, so a loaded machine does
 * not fail them.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/delay.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  // WaitFor tells whether the context ended, so false means the 10ms ran out first.
  EXPECT_FALSE(bg.WaitFor(10ms));
}

TEST(Context, CancelEndsChildrenWithReason) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  auto [grandchild, gc_cancel] = WithCancel(child);
  EXPECT_FALSE(grandchild.Done());
  cancel(Errorf("Signal received, exiting"));
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  // Err gives the kind of ending, while Cause gives the reason passed to cancel two levels up.
  EXPECT_TRUE(grandchild.Err()->Is(Cancelled()));
  EXPECT_EQ(grandchild.Cause()->Message(), "Signal received, exiting");
  // The first reason stays.
  child_cancel(Errorf("later"));
  // The child had already ended with its parent, so its own later cancel changes nothing.
  EXPECT_EQ(child.Cause()->Message(), "Signal received, exiting");
}

TEST(Context, ChildCancelLeavesParentLive) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The parent ended before this child existed, so there is no later event to wake it; the state
  // has to be taken over at creation.
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::Cancelled));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // Returns once the 50ms deadline passes; the 5s is only a ceiling.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
}

TEST(Context, DroppedDeadlineContextCleansUp) {
  // Each round drops a context whose deadline is an hour away without calling cancel. If the
  // cleanup waited for the deadline, the test would hang.
  for (int i = 0; i < 50; i++) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    (void)ctx;
  }
}

TEST(Delay, ReturnsPromptlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread holds its own copy of the cancel handle, and the jthread joins when the test's
  // scope ends.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto start = Clock::now();
  Status s = Delay(ctx, 10s);
  auto took = Clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "Interrupted: cancelled");
  EXPECT_TRUE(s.error().Is(Cancelled()));
  // Far above the 200ms before the cancel, yet well short of the full 10s, so passing proves that
  // the sleep was cut short.
  EXPECT_LT(took, 5s);
}

TEST(Delay, DeadlineIsKeptAsCause) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  Status s = Delay(ctx, 10s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "Interrupted: deadline passed");
  EXPECT_TRUE(s.error().Is(ErrorKind::DeadlineExceeded));
}

TEST(Delay, ElapsesOnLiveContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto start = Clock::now();
  EXPECT_TRUE(Delay(ctx, 50ms).ok());
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_TRUE(Delay(ctx, 0ms).ok());
}

// The state of the context counts before the duration: a zero delay succeeds on a live context but
// not on an ended one.
TEST(Delay, EndedContextInterruptsEvenZero) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(Delay(ctx, 0ms).ok());
  EXPECT_FALSE(Delay(ctx, 1h).ok());
}

}  // namespace
}  // namespace base

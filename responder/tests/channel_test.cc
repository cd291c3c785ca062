#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "channel.h"

namespace parrystep {
namespace {

using namespace std::chrono_literals;

// Requests `stop` unless it ends first, `bound` from its start: a lost
// wake-up ends as a stop rather than a hang.
class Watchdog {
 public:
  Watchdog(std::stop_source& stop, std::chrono::seconds bound)
      : thread_([&stop, bound](std::stop_token own) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lk(mu);
          if (!cv.wait_for(lk, own, bound, [] { return false; }) && !own.stop_requested()) {
            stop.request_stop();
          }
        }) {}

 private:
  std::jthread thread_;
};

TEST(Channel, DeliversInOrderThenReportsClosed) {
  Channel<int> ch(4);
  std::stop_source stop;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.send(i, stop.get_token()));
  ch.close();
  EXPECT_FALSE(ch.send(9, stop.get_token()));
  int v = -1;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(ch.receive(v, stop.get_token()), RecvStatus::Item);
    EXPECT_EQ(v, i);
  }
  EXPECT_EQ(ch.receive(v, stop.get_token()), RecvStatus::Closed);
}

TEST(Channel, StopWakesBlockedReceiverAndSender) {
  Channel<int> ch(1);
  std::stop_source stop;
  ASSERT_TRUE(ch.send(1, stop.get_token()));
  auto blockedSend = std::async(std::launch::async, [&] { return ch.send(2, stop.get_token()); });
  Channel<int> empty(1);
  auto blockedRecv = std::async(std::launch::async, [&] {
    int v;
    return empty.receive(v, stop.get_token());
  });
  EXPECT_EQ(blockedSend.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(blockedSend.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(blockedRecv.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blockedSend.get());
  EXPECT_EQ(blockedRecv.get(), RecvStatus::Stopped);
}

// A producer waiting on a full queue is woken once enough has drained, for
// every capacity, however slowly the consumer takes.
TEST(Channel, BlockedSenderResumesAfterDraining) {
  for (std::size_t cap : {1u, 2u, 5u, 1000u}) {
    Channel<int> ch(cap);
    std::stop_source stop;
    // Bounds every wait below.
    Watchdog watchdog(stop, 10s);
    for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(ch.send(0, stop.get_token()));
    auto blocked = std::async(std::launch::async, [&] {
      for (int i = 0; i < 3; ++i) {
        if (!ch.send(1, stop.get_token())) return false;
      }
      return true;
    });
    std::this_thread::sleep_for(1ms);
    int v;
    std::size_t got = 0;
    while (blocked.wait_for(0ms) != std::future_status::ready && got < cap + 3) {
      ASSERT_EQ(ch.receive(v, stop.get_token()), RecvStatus::Item);
      ++got;
      std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "capacity " << cap;
    EXPECT_TRUE(blocked.get());
  }
}

// A producer and a consumer that both go to sleep and wake each other many
// times over: every item arrives once, in order, at every capacity (after a
// lost wake-up the watchdog's stop leaves the count short).
TEST(Channel, ProducerAndConsumerLoseNoWakeUp) {
  for (std::size_t cap : {1u, 2u, 7u, 1000u}) {
    Channel<int> ch(cap);
    std::stop_source stop;
    Watchdog watchdog(stop, 60s);
    constexpr int kItems = 100000;
    std::jthread producer([&] {
      for (int i = 0; i < kItems; ++i) {
        if (!ch.send(i, stop.get_token())) return;
        // Now and then the consumer catches up and falls asleep.
        if (i % 1000 == 0) std::this_thread::sleep_for(50us);
      }
      ch.close();
    });
    int next = 0, v = -1;
    RecvStatus st;
    while ((st = ch.receive(v, stop.get_token())) == RecvStatus::Item) {
      ASSERT_EQ(v, next) << "capacity " << cap;
      ++next;
      if (next % 1500 == 0) std::this_thread::sleep_for(50us);
    }
    EXPECT_EQ(st, RecvStatus::Closed) << "capacity " << cap;
    EXPECT_EQ(next, kItems) << "capacity " << cap;
  }
}

TEST(Rendezvous, SendReturnsOnlyOnceTaken) {
  Rendezvous<int> q;
  std::stop_source stop;
  auto sent = std::async(std::launch::async, [&] { return q.send(7, stop.get_token()); });
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);
  auto got = q.receive(stop.get_token());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
}

TEST(Rendezvous, StoppedSendIsWithdrawn) {
  Rendezvous<int> q;
  std::stop_source stop;
  auto sent = std::async(std::launch::async, [&] { return q.send(7, stop.get_token()); });
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  // Either the stop won and nothing is left to receive, or a receiver had
  // taken it; with no receiver, only the first is possible.
  EXPECT_FALSE(sent.get());
  std::stop_source fresh;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    fresh.request_stop();
  });
  EXPECT_FALSE(q.receive(fresh.get_token()));
}

TEST(Rendezvous, ManySendersAndReceiversDeliverEachItemOnce) {
  constexpr int kSenders = 4, kPerSender = 2000, kReceivers = 8;
  Rendezvous<int> q;
  std::stop_source stop;
  std::mutex mu;
  std::multiset<int> got;
  std::atomic<int> received{0};
  {
    std::vector<std::jthread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([&] {
        while (auto v = q.receive(stop.get_token())) {
          std::lock_guard lk(mu);
          got.insert(*v);
          ++received;
        }
      });
    }
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
          for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(q.send(s * kPerSender + i, stop.get_token()));
        });
      }
    }
    stop.request_stop();
  }
  ASSERT_EQ(received.load(), kSenders * kPerSender);
  int expect = 0;
  for (int v : got) EXPECT_EQ(v, expect++);
}

// A stop in the middle of traffic: every send that reported success was
// received by someone, and nothing was received twice or out of thin air.
TEST(Rendezvous, StopUnderLoadLosesNoAcceptedItem) {
  for (int round = 0; round < 20; ++round) {
    Rendezvous<int> q;
    std::stop_source stop;
    std::atomic<int> accepted{0}, received{0};
    {
      std::vector<std::jthread> tasks;
      for (int r = 0; r < 16; ++r) {
        tasks.emplace_back([&] {
          Rendezvous<int>::Receiver rx(q);
          while (rx.receive(stop.get_token())) ++received;
        });
      }
      for (int s = 0; s < 2; ++s) {
        tasks.emplace_back([&] {
          for (int i = 0; q.send(i, stop.get_token()); ++i) ++accepted;
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + round));
      stop.request_stop();
    }
    ASSERT_EQ(accepted.load(), received.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace parrystep

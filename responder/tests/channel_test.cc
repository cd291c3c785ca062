#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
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

// Records what a consumer's stand-in takes, in one log with what the
// consumer itself receives, and on which thread it ran.
struct LoggingStandIn : Channel<int>::StandIn {
  std::mutex& mu;
  std::vector<int>& log;
  bool declineOdd = false;
  std::atomic<int> taken{0};
  std::atomic<int> elsewhere{0};  // runs on a thread other than the producer's
  std::thread::id producer;
  LoggingStandIn(std::mutex& m, std::vector<int>& l) : mu(m), log(l) {}
  bool take(int& item, bool) override {
    if (std::this_thread::get_id() != producer) ++elsewhere;
    if (declineOdd && item % 2 != 0) return false;
    std::lock_guard lk(mu);
    log.push_back(item);
    ++taken;
    return true;
  }
};

// While the consumer waits on an empty queue, the producer does what the
// consumer would do with each item itself; an item it declines is queued and
// received as usual; and either way every item arrives once, in order.
TEST(Channel, AWaitingConsumersStandInTakesItemsInOrder) {
  for (const bool declineOdd : {false, true}) {
    Channel<int> ch(8);
    std::stop_source stop;
    Watchdog watchdog(stop, 60s);
    std::mutex mu;
    std::vector<int> log;
    LoggingStandIn standIn(mu, log);
    standIn.declineOdd = declineOdd;
    standIn.producer = std::this_thread::get_id();
    std::jthread consumer([&] {
      int v = 0;
      while (ch.receive(v, stop.get_token(), &standIn) == RecvStatus::Item) {
        std::lock_guard lk(mu);
        log.push_back(v);
      }
    });
    constexpr int kSpaced = 200, kItems = 20000;
    auto handled = [&] {
      std::lock_guard lk(mu);
      return log.size();
    };
    for (int i = 0; i < kItems; ++i) {
      // The first ones one at a time, each once the last is handled and the
      // consumer has had a moment to wait again; then as fast as they come.
      if (i < kSpaced) {
        while (handled() < static_cast<std::size_t>(i) && !stop.stop_requested()) {
          std::this_thread::sleep_for(100us);
        }
        std::this_thread::sleep_for(2ms);
      }
      ASSERT_TRUE(ch.send(i, stop.get_token()));
    }
    ch.close();
    consumer.join();
    ASSERT_EQ(log.size(), static_cast<std::size_t>(kItems)) << "declineOdd " << declineOdd;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(log[i], i) << "declineOdd " << declineOdd;
    EXPECT_EQ(standIn.elsewhere.load(), 0);
    // Of the spaced ones (half of which it declines in the second round),
    // most found the consumer waiting.
    EXPECT_GE(standIn.taken.load(), kSpaced / 8) << "declineOdd " << declineOdd;
  }
}

// A stand-in that waits inside take() until released.
struct BlockingStandIn : Channel<int>::StandIn {
  std::promise<void> entered;
  std::shared_future<void> release;
  explicit BlockingStandIn(std::shared_future<void> r) : release(std::move(r)) {}
  bool take(int&, bool) override {
    entered.set_value();
    release.wait();
    return true;
  }
};

// A consumer that stops waiting takes its stand-in back first: it does not
// return while the producer is still inside it (its state would be gone).
TEST(Channel, AConsumerStoppingWaitsForItsStandInToComeBack) {
  Channel<int> ch(4);
  std::stop_source stop;
  std::promise<void> release;
  BlockingStandIn standIn(release.get_future().share());
  auto received = std::async(std::launch::async, [&] {
    int v;
    RecvStatus r;
    while ((r = ch.receive(v, stop.get_token(), &standIn)) == RecvStatus::Item) {
    }
    return r;
  });
  // Sent until the waiting consumer's stand-in takes one (those that come
  // before it waits are queued and received).
  auto entered = standIn.entered.get_future();
  std::jthread producer([&] {
    for (int i = 0; entered.wait_for(0s) != std::future_status::ready && i < 10000; ++i) {
      if (stop.stop_requested() || !ch.send(i, stop.get_token())) break;
      std::this_thread::sleep_for(1ms);
    }
  });
  // Lets everything end, also after a failed assertion.
  struct Release {
    std::stop_source& stop;
    std::promise<void>& release;
    bool done = false;
    ~Release() {
      stop.request_stop();
      if (!done) release.set_value();
    }
  } guard{stop, release};
  ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);
  stop.request_stop();
  EXPECT_EQ(received.wait_for(200ms), std::future_status::timeout)
      << "the consumer returned while its stand-in was in use";
  release.set_value();
  guard.done = true;
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(received.get(), RecvStatus::Stopped);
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

// A receiver's work that counts where it ran and checks that no two tasks
// are ever in it at once; with `gate`, the first item waits there until
// the gate opens.
struct CountingWork : Rendezvous<int>::Work {
  std::atomic<int> inside{0}, overlaps{0}, onOwner{0}, elsewhere{0};
  std::thread::id owner;
  std::mutex mu;
  std::vector<int> items;
  std::promise<void> entered;
  std::shared_future<void> gate;
  bool gated = false;
  std::chrono::microseconds pause{0};  // spent on each item
  void handle(int item) override {
    if (inside.fetch_add(1) != 0) ++overlaps;
    ++(std::this_thread::get_id() == owner ? onOwner : elsewhere);
    bool first;
    {
      std::lock_guard lk(mu);
      first = items.empty();
      items.push_back(item);
    }
    if (gated && first) {
      entered.set_value();
      gate.wait();
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    inside.fetch_sub(1);
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return items.size();
  }
};

// A receiving task with work of its own, as a handler runs; stopped at the
// latest when it goes.
class WorkingReceiver {
 public:
  WorkingReceiver(Rendezvous<int>& q, CountingWork& work, std::stop_source& stop)
      : stop_(stop), thread_([&q, &work, &stop] {
          work.owner = std::this_thread::get_id();
          Rendezvous<int>::Receiver rx(q, &work);
          while (auto v = rx.receive(stop.get_token())) work.handle(*v);
        }) {}
  ~WorkingReceiver() {
    stop_.request_stop();
    join();
  }
  WorkingReceiver(WorkingReceiver&&) = default;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::stop_source& stop_;
  std::thread thread_;
};

// Opens a gate when it goes, unless opened before.
struct Gate {
  std::promise<void> p;
  bool open = false;
  std::shared_future<void> future() { return p.get_future().share(); }
  void openNow() {
    if (!std::exchange(open, true)) p.set_value();
  }
  ~Gate() { openNow(); }
};

// Hands `item` over with trySend until a receiver is there to take it.
bool trySendUntilTaken(Rendezvous<int>& q, int item, std::stop_source& stop, bool mayWork) {
  while (!stop.stop_requested()) {
    int v = item;
    if (q.trySend(v, stop.get_token(), mayWork)) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

// A sender with nothing else at hand does the work of a receiver that
// waits, on its own thread, and the receiver's task is never woken for it;
// without `mayWork` the receiver's task does it.
TEST(Rendezvous, ASenderDoesAWaitingReceiversWorkInItsPlace) {
  for (const bool mayWork : {true, false}) {
    Rendezvous<int> q;
    std::stop_source stop;
    Watchdog watchdog(stop, 60s);
    CountingWork work;
    WorkingReceiver receiver(q, work, stop);
    constexpr int kItems = 200;
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(trySendUntilTaken(q, i, stop, mayWork)) << i;
      if (!mayWork) {
        while (work.count() < static_cast<std::size_t>(i + 1) && !stop.stop_requested()) {
          std::this_thread::sleep_for(100us);
        }
      }
    }
    while (work.count() < kItems && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
    stop.request_stop();
    receiver.join();
    ASSERT_EQ(work.count(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(work.items[i], i);
    EXPECT_EQ(work.overlaps.load(), 0);
    if (mayWork) {
      EXPECT_EQ(work.elsewhere.load(), kItems);
      EXPECT_EQ(work.onOwner.load(), 0);
    } else {
      EXPECT_EQ(work.onOwner.load(), kItems);
    }
  }
}

// One receiver, whose work keeps its first item until the gate opens, and a
// sender that has borrowed its place with that item and is at work there.
struct HeldBorrow {
  Rendezvous<int> q;
  std::stop_source stop, never;
  CountingWork work;
  std::future<void> entered;
  std::optional<WorkingReceiver> receiver;
  std::future<bool> borrower;
  Gate gate;  // opened first when it goes, so that the others can end
  HeldBorrow() {
    work.gate = gate.future();
    work.gated = true;
    entered = work.entered.get_future();
    receiver.emplace(q, work, stop);
    borrower =
        std::async(std::launch::async, [this] { return trySendUntilTaken(q, 1, never, true); });
  }
  bool held() { return entered.wait_for(30s) == std::future_status::ready; }
};

// A borrowed place is taken as a hand-over takes it: with one receiver, an
// item sent meanwhile waits until the borrower is done, then goes to the
// receiver's own task; one item at a time, in the order handed over.
TEST(Rendezvous, ABorrowedPlaceTakesNoOtherItem) {
  HeldBorrow b;
  ASSERT_TRUE(b.held());
  auto second = std::async(std::launch::async, [&] { return b.q.send(2, b.never.get_token()); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout)
      << "an item reached a borrowed place";
  b.gate.openNow();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(b.borrower.get());
  for (int i = 0; i < 30000 && b.work.count() < 2; ++i) std::this_thread::sleep_for(1ms);
  std::lock_guard lk(b.work.mu);
  EXPECT_EQ(b.work.items, (std::vector<int>{1, 2}));
  EXPECT_EQ(b.work.overlaps.load(), 0);
  EXPECT_EQ(b.work.onOwner.load(), 1);
}

// A receiver whose task stops while its place is borrowed waits for it to
// come back: its work is the task's own, and goes when the task ends.
TEST(Rendezvous, AReceiverStoppingWaitsForItsBorrowedPlace) {
  HeldBorrow b;
  ASSERT_TRUE(b.held());
  b.stop.request_stop();
  auto ended = std::async(std::launch::async, [&] { b.receiver->join(); });
  EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout)
      << "a receiver's task ended while its place was borrowed";
  b.gate.openNow();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(b.borrower.get());
}

// The items queued behind what a sender offers.
struct CountingFeed : Rendezvous<int>::Feed {
  std::mutex mu;
  std::deque<int> items;
  std::atomic<int> handedOut{0};
  std::optional<int> next() override {
    std::lock_guard lk(mu);
    if (items.empty()) return std::nullopt;
    const int v = items.front();
    items.pop_front();
    ++handedOut;
    return v;
  }
  std::size_t backlog() const override {
    std::lock_guard lk(const_cast<std::mutex&>(mu));
    return items.size();
  }
};

// A sender with items queued behind the one it offers (a forwarder with
// its queue) wakes one receiver to start, and the receivers at work take
// the rest themselves, in order, while it sleeps; once the queue is deep for
// those at work, they wake more receivers to help.
TEST(Rendezvous, ReceiversTakeASendersQueuedItemsThemselves) {
  for (const int receivers : {1, 4}) {
    Rendezvous<int> q;
    std::stop_source stop;
    Watchdog watchdog(stop, 60s);
    std::vector<std::unique_ptr<CountingWork>> works;
    for (int r = 0; r < receivers; ++r) {
      works.push_back(std::make_unique<CountingWork>());
      works.back()->pause = 20us;
    }
    std::vector<std::unique_ptr<WorkingReceiver>> tasks;
    for (auto& w : works) tasks.push_back(std::make_unique<WorkingReceiver>(q, *w, stop));
    // Time for them all to wait first (one that comes late finds the queue
    // on offer and takes from it unasked).
    std::this_thread::sleep_for(100ms);
    constexpr int kItems = 2000;
    CountingFeed feed;
    for (int i = 0; i < kItems; ++i) feed.items.push_back(i);
    // The forwarder's loop: the next item of its queue, offered with the
    // rest behind it.
    Rendezvous<int>::Sender tx(q);
    int sends = 0;
    while (std::optional<int> v = feed.next()) {
      ASSERT_TRUE(tx.send(*v, stop.get_token(), &feed));
      ++sends;
    }
    for (int i = 0; i < 30000; ++i) {
      std::size_t n = 0;
      for (auto& w : works) n += w->count();
      if (n >= kItems || stop.stop_requested()) break;
      std::this_thread::sleep_for(1ms);
    }
    stop.request_stop();
    tasks.clear();
    EXPECT_LT(sends, kItems / 4) << "the sender handed over most items one by one";
    std::vector<int> all;
    int helped = 0;
    for (auto& w : works) {
      EXPECT_EQ(w->overlaps.load(), 0);
      // Each receiver's items in the order queued.
      for (std::size_t i = 1; i < w->items.size(); ++i) EXPECT_LT(w->items[i - 1], w->items[i]);
      all.insert(all.end(), w->items.begin(), w->items.end());
      if (!w->items.empty()) ++helped;
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kItems)) << receivers << " receivers";
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(all[i], i);
    if (receivers > 1) {
      EXPECT_GT(helped, 1) << "no receiver was woken to help with the queue";
    }
  }
}

// Senders that do receivers' work, senders that only hand over and
// receivers that come and go, under load and through a stop: every item a
// send reported taken is handled once, and no place is in two tasks' hands
// at once.
TEST(Rendezvous, BorrowedPlacesUnderLoadHandleEachAcceptedItemOnce) {
  for (int round = 0; round < 10; ++round) {
    Rendezvous<int> q;
    std::stop_source stop;
    std::atomic<int> accepted{0};
    std::vector<std::unique_ptr<CountingWork>> works;
    for (int r = 0; r < 6; ++r) works.push_back(std::make_unique<CountingWork>());
    {
      std::vector<WorkingReceiver> receivers;
      receivers.reserve(works.size());
      for (auto& w : works) receivers.emplace_back(q, *w, stop);
      std::vector<std::jthread> senders;
      for (int s = 0; s < 4; ++s) {
        senders.emplace_back([&, s] {
          Rendezvous<int>::Sender tx(q);
          for (int i = 0; !stop.stop_requested(); ++i) {
            int v = i;
            if (s == 0) {
              // A capture reader: never waits.
              if (q.trySend(v, stop.get_token(), i % 2 == 0)) ++accepted;
            } else if (s == 3) {
              // A forwarder with a queue: what the receivers took of it was
              // accepted; a stop throws away the item on offer at the time.
              CountingFeed feed;
              for (int k = 0; k < i % 50; ++k) feed.items.push_back(k);
              const bool all = tx.send(i, stop.get_token(), &feed, i % 3 == 0);
              accepted += feed.handedOut.load() + (all ? 1 : 0);
              if (!all) break;
            } else if (tx.send(i, stop.get_token(), nullptr, s == 1)) {
              ++accepted;
            } else {
              break;
            }
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + 5 * round));
      stop.request_stop();
      senders.clear();
      for (auto& r : receivers) r.join();
    }
    int handled = 0;
    for (auto& w : works) {
      handled += static_cast<int>(w->count());
      EXPECT_EQ(w->overlaps.load(), 0) << "round " << round;
    }
    ASSERT_EQ(handled, accepted.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace parrystep

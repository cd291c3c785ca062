#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ingest/packetwriter.h"

namespace {

using namespace std::chrono_literals;

std::vector<store::PacketPtr> Packets(size_t n) {
  std::vector<store::PacketPtr> v;
  for (size_t i = 0; i < n; ++i) {
    v.push_back(store::NewPacket());
    v.back()->Pkts = static_cast<uint32_t>(i);
  }
  return v;
}

// A full queue holds its producer until the consumer has made room, keeps
// the order, and a close releases every blocked producer.
TEST(PacketQueue, FullQueueBlocksUntilRoomOrClose) {
  store::PacketQueue q(8);
  auto first = Packets(8);
  ASSERT_TRUE(q.PushBatch(&first));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    auto more = Packets(3);
    for (auto& p : more) p->Pkts += 100;
    pushed = q.PushBatch(&more);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed.load());
  std::vector<store::PacketPtr> out;
  EXPECT_EQ(q.PopBatch(&out, 5, std::chrono::steady_clock::now() + 1s), 5u);
  producer.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.PopBatch(&out, 100, std::chrono::steady_clock::now() + 1s), 6u);
  std::vector<uint32_t> order;
  for (auto& p : out) order.push_back(p->Pkts);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102}));

  auto fill = Packets(8);
  ASSERT_TRUE(q.PushBatch(&fill));
  std::atomic<bool> result{true};
  std::thread blocked([&] {
    auto one = Packets(1);
    result = q.PushBatch(&one);
    EXPECT_EQ(one.size(), 1u);  // refused records stay the caller's
  });
  std::this_thread::sleep_for(50ms);
  q.Close();
  blocked.join();
  EXPECT_FALSE(result.load());
  store::PacketPtr p = store::NewPacket();
  EXPECT_FALSE(q.Push(p));
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(q.Drain().size(), 8u);
}

TEST(PacketQueue, PopWaitsUntilTheDeadline) {
  store::PacketQueue q(4);
  std::vector<store::PacketPtr> out;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q.PopBatch(&out, 4, t0 + 100ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
}

}  // namespace

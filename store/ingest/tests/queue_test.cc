#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ingest/packetwriter.h"

namespace {

using namespace std::chrono_literals;

std::vector<ingest::PacketPtr> Packets(size_t n) {
  std::vector<ingest::PacketPtr> v;
  for (size_t i = 0; i < n; ++i) {
    v.push_back(ingest::NewPacket());
    v.back()->Pkts = static_cast<uint32_t>(i);
  }
  return v;
}

// A full queue holds its producer until the consumer has made room, keeps
// the order, and a close releases every blocked producer.
TEST(PacketQueue, FullQueueBlocksUntilRoomOrClose) {
  ingest::PacketQueue q(8);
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
  std::vector<ingest::PacketPtr> out;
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
  ingest::PacketPtr p = ingest::NewPacket();
  EXPECT_FALSE(q.Push(p));
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(q.Drain().size(), 8u);
}

// Large records fill a queue by their bytes long before its count: the
// producer waits as for a full queue until the writer has written what it
// took (the records it works on, and its own buffers, count too), and a
// record larger than the whole budget still goes into an empty queue.
TEST(PacketQueue, FullByBytesBlocksUntilRoom) {
  constexpr size_t kRecord = 600000;
  size_t held = [] {
    ingest::PacketBuffer b(16);
    b.Reserve(kRecord);
    return b.capacity();
  }();
  ingest::PacketQueue q(8000, 4 * held);
  auto big = [](size_t n) {
    std::vector<ingest::PacketPtr> v;
    for (size_t i = 0; i < n; ++i) {
      v.push_back(ingest::NewPacket());
      v.back()->Data.Reserve(kRecord);
      v.back()->Pkts = static_cast<uint32_t>(i);
    }
    return v;
  };
  auto first = big(4);
  ASSERT_TRUE(q.PushBatch(&first));
  EXPECT_EQ(q.Bytes(), 4 * held);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    auto more = big(2);
    pushed = q.PushBatch(&more);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed.load()) << "4 records of 600 KB should fill a 2.4 MB budget";
  std::vector<ingest::PacketPtr> out;
  ASSERT_EQ(q.PopBatch(&out, 8, std::chrono::steady_clock::now() + 1s), 4u);
  // Taken but not yet written: still in the budget.
  EXPECT_EQ(q.Bytes(), 4 * held);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed.load()) << "records the writer works on must stay in its budget";
  // Written, but the writer's own buffers hold three records' worth: one
  // more fits, not two.
  q.Done(3 * held);
  while (q.Size() < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(q.Size(), 1u);
  q.Done(0);
  producer.join();
  EXPECT_TRUE(pushed.load());
  ASSERT_EQ(q.PopBatch(&out, 8, std::chrono::steady_clock::now() + 1s), 2u);
  q.Done(0);
  EXPECT_EQ(q.Bytes(), 0u);

  ingest::PacketQueue tiny(8000, 1000);
  auto huge = big(2);
  ingest::PacketPtr one = std::move(huge[0]);
  EXPECT_TRUE(tiny.Push(one));  // into the empty queue, however large
  EXPECT_EQ(tiny.Size(), 1u);
  for (auto& p : out) ingest::Pool().Put(std::move(p));
  for (auto& p : tiny.Drain()) ingest::Pool().Put(std::move(p));
}

// A buffer grown far past the common record is not kept in the pool, and
// what the pool holds of large buffers stays within its reserve.
TEST(PacketPool, LargeBuffersAreGivenUpOnReturn) {
  std::vector<ingest::PacketPtr> v;
  for (int i = 0; i < 200; ++i) {
    v.push_back(ingest::Pool().Get());
    v.back()->Data.Reserve(655312);
    v.back()->Data.data()[655311] = 1;
  }
  for (auto& p : v) {
    ingest::Packet* raw = p.get();
    ingest::Pool().Put(std::move(p));
    EXPECT_EQ(raw->Data.capacity(), ingest::Packet::kInitialCapacity);
  }
  EXPECT_LE(ingest::PacketPool::LargeReserved(), ingest::kLargeBufferReserve);
  // The common sizes stay with their packets.
  ingest::PacketPtr p = ingest::Pool().Get();
  p->Data.Reserve(9000);
  ingest::Packet* raw = p.get();
  ingest::Pool().Put(std::move(p));
  EXPECT_EQ(raw->Data.capacity(), 9000u);
}

// What the pool keeps of a burst of records is bounded in bytes, and once
// the writers go idle it keeps less still.
TEST(PacketPool, KeepsABurstOnlyWithinItsByteBounds) {
  auto& pool = ingest::Pool();
  pool.EnsureCapacity(200000);
  std::vector<ingest::PacketPtr> burst;
  for (int i = 0; i < 30000; ++i) {
    burst.push_back(ingest::NewPacket());
    burst.back()->Data.Reserve(i % 2 ? 16384 : 4000);  // kept sizes, both
  }
  pool.PutAll(&burst);
  EXPECT_LE(pool.FreeBytes(), ingest::kPoolKeepBytes);
  EXPECT_GE(pool.FreeBytes(), ingest::kPoolKeepBytes - 16384);
  std::thread conn([&] {
    for (int i = 0; i < 1000; ++i) pool.Put(ingest::NewPacket());
    pool.ReleaseCache();
  });
  conn.join();
  EXPECT_LE(pool.FreeBytes(), ingest::kPoolKeepBytes);
  pool.Idle();
  EXPECT_LE(pool.FreeBytes(), ingest::kPoolIdleBytes);
  EXPECT_GT(pool.Free(), 0u);
}

// A writer's returns reach the shared list at once, where the connections
// take from; kept in the writer's own cache, they would sit there while a
// connection makes new packets.
TEST(PacketPool, ReturnsOfAWriterServeTheConnections) {
  auto& pool = ingest::Pool();
  pool.EnsureCapacity(pool.Free() + 1000);
  std::thread writer([&] {
    auto batch = Packets(100);
    size_t before = pool.Free();
    pool.PutAll(&batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(pool.Free(), before + 100);
  });
  writer.join();
}

// A connection about to wait for input gives back the packets it took
// ahead of need.
TEST(PacketPool, AWaitingConnectionGivesBackItsSpares) {
  auto& pool = ingest::Pool();
  pool.EnsureCapacity(pool.Free() + 1000);
  {
    auto stock = Packets(200);
    pool.PutAll(&stock);
  }
  std::thread conn([&] {
    size_t before = pool.Free();
    ingest::PacketPtr p = pool.Get();  // takes a batch for its own cache
    EXPECT_LT(pool.Free(), before - 1);
    pool.ReleaseCache();
    EXPECT_EQ(pool.Free(), before - 1);
    pool.Put(std::move(p));
    pool.ReleaseCache();
    EXPECT_EQ(pool.Free(), before);
  });
  conn.join();
}

TEST(PacketQueue, PopWaitsUntilTheDeadline) {
  ingest::PacketQueue q(4);
  std::vector<ingest::PacketPtr> out;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q.PopBatch(&out, 4, t0 + 100ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
}

}  // namespace

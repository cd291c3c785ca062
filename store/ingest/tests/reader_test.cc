#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/byteorder.h"
#include "ingest/reader.h"
#include "tests/sender.h"

namespace {

using storetest::Frame;

// Feeds `bytes` through a real socket pair and reads records until one fails.
struct Outcome {
  std::vector<std::string> uids;
  std::vector<size_t> payloads;
  std::string err;
  bool quiet = false;  // the failure is a plain end of stream
};

Outcome ReadStream(const std::string& bytes, int64_t bufferSize) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread w([&] {
    base::SendAll(sv[1], bytes);
    ::close(sv[1]);
  });
  Outcome out;
  ingest::SKERRYReader r(sv[0], bufferSize);
  ingest::Packet p;
  for (;;) {
    base::Status s = r.Next(p);
    if (!s.ok()) {
      out.err = s.error().Message();
      out.quiet = s.error().Is(base::EndOfStream());
      break;
    }
    out.uids.push_back(p.UID);
    out.payloads.push_back(p.Data.size());
  }
  w.join();
  ::close(sv[0]);
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> uids;
  std::string err;
  bool quiet;
};

std::vector<Case> Cases() {
  std::string rec = Frame("CUID0123456", 2, std::string(20, 'x'));
  std::string big(655312, 'p');
  std::string nonul = "rull";
  base::AppendLe32(nonul, 48);
  base::AppendLe32(nonul, 0);
  base::AppendLe32(nonul, 0);
  nonul += std::string(32, 'U');
  return {
      {"Size48Empty", Frame("CUID0123456", 0, ""), {"CUID0123456"}, "Error reading: end of stream", true},
      {"Size655360", Frame("CBIG000", 1, big), {"CBIG000"}, "Error reading: end of stream", true},
      {"Size655361", Frame("CBIG000", 1, "", 655361), {}, "Error reading, size too large: 655361", false},
      {"Size47", Frame("CUID0123456", 0, "", 47) + rec, {}, "Error reading: invalid size: 47", false},
      {"UIDWithoutNul", nonul, {}, "Error reading: UID not null terminated", false},
      {"EmptyUID", Frame("", 0, ""), {""}, "Error reading: end of stream", true},
      {"TenByteUID", Frame("CABCDEFGHI", 0, ""), {"CABCDEFGHI"}, "Error reading: end of stream", true},
      {"BadMagic", std::string("\x01\x02\x03\x04", 4) + rec.substr(4), {}, "invalid magic: [1 2 3 4] 01020304", false},
      {"TwoThenClose", rec + rec, {"CUID0123456", "CUID0123456"}, "Error reading: end of stream", true},
      // The peer closes at each place of a record.
      {"EOFInMagic", rec.substr(0, 2), {}, "Error reading: stream ended early", false},
      {"EOFAtSize", rec.substr(0, 4), {}, "Error reading: Error reading: end of stream", true},
      {"EOFInSize", rec.substr(0, 6), {}, "Error reading: Error reading: stream ended early", false},
      {"EOFAtReserved", rec.substr(0, 8), {}, "Error reading: end of stream", true},
      {"EOFInReserved", rec.substr(0, 10), {}, "Error reading: end of stream", true},
      {"EOFAtCount", rec.substr(0, 12), {}, "Error reading: Error reading: end of stream", true},
      {"EOFInCount", rec.substr(0, 14), {}, "Error reading: Error reading: stream ended early", false},
      {"EOFAtUID", rec.substr(0, 16), {}, "Error reading: end of stream", true},
      {"EOFInUID", rec.substr(0, 20), {}, "Error reading: stream ended early", false},
      {"EOFAtPayload", rec.substr(0, 48), {}, "Error reading: end of stream", true},
      {"EOFInPayload", rec.substr(0, 50), {}, "Error reading: stream ended early", false},
  };
}

class RecordReader : public ::testing::TestWithParam<int64_t> {};

TEST_P(RecordReader, EdgeCases) {
  for (const auto& c : Cases()) {
    Outcome o = ReadStream(c.bytes, GetParam());
    EXPECT_EQ(o.uids, c.uids) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(o.quiet, c.quiet) << c.name;
  }
}

// 1 is raised to the 16-byte minimum.
INSTANTIATE_TEST_SUITE_P(BufferSizes, RecordReader, ::testing::Values(1, 16, 4096, 1 << 20),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

TEST(RecordReaderBuffer, GrowsOnlyWhenAPayloadOutgrowsIt) {
  std::string bytes = Frame("CUID0123456", 0, std::string(6000, 'a')) +
                      Frame("CUID0123456", 0, std::string(100, 'b')) +
                      Frame("CUID0123456", 0, "");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  base::SendAll(sv[1], bytes);
  ::close(sv[1]);
  ingest::SKERRYReader r(sv[0], 4096);
  ingest::Packet p;
  EXPECT_EQ(p.Data.capacity(), 5000u);
  ASSERT_TRUE(r.Next(p).ok());
  EXPECT_EQ(p.Data.capacity(), 6000u);
  EXPECT_EQ(p.Data.size(), 6000u);
  const uint8_t* buf = p.Data.data();
  ASSERT_TRUE(r.Next(p).ok());
  EXPECT_EQ(p.Data.data(), buf);
  EXPECT_EQ(p.Data.size(), 100u);
  EXPECT_EQ(p.Data.data()[0], 'b');
  EXPECT_EQ(p.getSize(), 11u + 100u + 4u);
  ASSERT_TRUE(r.Next(p).ok());
  EXPECT_EQ(p.Data.size(), 0u);
  EXPECT_EQ(p.Pkts, 0u);
  ::close(sv[0]);
}

}  // namespace

namespace {

// Records not yet complete share one budget: a reader whose record does not
// fit waits before it reads the payload (its socket stays unread), and goes
// on once the first record is complete; a record that comes whole in the
// buffer needs no budget, and an interrupted wait ends the read.
TEST(RecordBudget, AReaderOverTheBudgetWaitsWithItsSocketUnread) {
  const std::string payload(200000, 'p');
  const std::string rec = Frame("CUIDbudget1", 0, payload);
  const size_t charge = ingest::PacketBuffer::CapacityFor(payload.size());
  ingest::RecordBudget budget(charge + charge / 2);  // room for one
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  int big = 1 << 20;
  for (int fd : {a[1], b[1]}) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);

  ingest::SKERRYReader first(a[0], 4096, &budget), second(b[0], 4096, &budget);
  ingest::Packet p1, p2;
  // The first record comes in halves: it holds the budget in between.
  std::thread w1([&] { base::SendAll(a[1], rec.substr(0, rec.size() / 2)); });
  std::atomic<bool> firstDone{false}, secondDone{false};
  std::thread r1([&] {
    EXPECT_TRUE(first.Next(p1).ok());
    firstDone = true;
  });
  w1.join();
  while (budget.Used() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(base::SendAll(b[1], rec));
  std::thread r2([&] {
    EXPECT_TRUE(second.Next(p2).ok());
    secondDone = true;
  });
  while (budget.Waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Waiting, with all but its first buffer of the record unread.
  int unread = 0;
  ASSERT_EQ(::ioctl(b[0], FIONREAD, &unread), 0);
  EXPECT_GE(static_cast<size_t>(unread), rec.size() - 4096);
  EXPECT_FALSE(secondDone.load());

  ASSERT_TRUE(base::SendAll(a[1], rec.substr(rec.size() / 2)));
  r1.join();
  EXPECT_TRUE(firstDone.load());
  EXPECT_EQ(p1.Data.size(), payload.size());
  // The record just read keeps its share until its reader hands it on.
  EXPECT_EQ(first.TakeCharge(), charge);
  budget.Release(charge);
  r2.join();
  EXPECT_EQ(p2.Data.size(), payload.size());
  EXPECT_EQ(second.TakeCharge(), charge);
  budget.Release(charge);
  EXPECT_EQ(budget.Used(), 0u);

  // Whole in the buffer: no budget at all.
  ingest::RecordBudget none(1);
  ASSERT_TRUE(none.TryAcquire(1));
  ingest::SKERRYReader small(a[0], 65536, &none);
  std::string tiny = Frame("CUIDbudget2", 0, std::string(100, 't'));
  ASSERT_TRUE(base::SendAll(a[1], tiny));
  EXPECT_TRUE(small.Next(p1).ok());
  EXPECT_EQ(small.TakeCharge(), 0u);

  // A wait that is interrupted ends the read, and leaves nothing charged.
  std::thread w3([&] { base::SendAll(a[1], rec); });
  std::thread r3([&] {
    base::Status s = small.Next(p1);
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(base::ErrorKind::Cancelled)) << s.error().Message();
  });
  while (none.Waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  none.Interrupt();
  r3.join();
  ::shutdown(a[0], SHUT_RD);
  w3.join();
  EXPECT_EQ(none.Used(), 1u);
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

}  // namespace

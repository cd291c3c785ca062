/*
 * Sends identical packet records through the real and the try-out receiver and compares how far
 * the byte and latency counters moved, and what lies on disk afterwards. The counters belong to
 * the process and carry over from run to run, so a check takes the difference of two snapshots
 * from Now and not an absolute value. Feed drives one receiver from connect to join before the
 * next starts, which ties the growth between two snapshots to that one run.
 */
#include "ingest/tryout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ingest/receiver.h"
#include "tests/config.h"
#include "tests/lifecycle.h"
#include "tests/sender.h"
#include "tests/tempdir.h"

namespace lifecycletest {
namespace {

namespace fs = std::filesystem;

struct Counts {
  double pcap, index, optimized, latency, s2;
};

Counts Now() {
  auto& m = Metrics();
  return {m.Get("bytes_written|file_type=pcap"), m.Get("bytes_written|file_type=index"),
          m.Get("bytes_written|file_type=index.optimized"), m.Get("write_latency#count"),
          m.Get("bytes_written|file_type=pcap.s2")};
}

// The same records, in the same order, to one receiver function; returns
// once it has written them all and stopped.
void Feed(const std::function<base::Status(const base::Context&, base::Configuration)>& receiver,
          base::Configuration cfg, const std::vector<std::string>& frames) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result;
  // Read before anything is sent: the total includes earlier runs, and the wait below has to count
  // this call's records alone.
  uint64_t w0 = ingest::Stats().written.load();
  // ctx is a structured binding, so the lambda takes it through a named copy.
  std::thread t([&, c = ctx] { result = receiver(c, cfg); });
  int fd = storetest::Connect(cfg.PKTBind);
  ASSERT_GE(fd, 0);
  for (const auto& f : frames) ASSERT_TRUE(base::SendAll(fd, f));
  ::close(fd);
  // Closing the socket ends the sending, not the writing, so the loop polls the shared count; the
  // deadline keeps missing records from making it endless.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ingest::Stats().written.load() < w0 + frames.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The receiver runs until its context ends, so the cancel has to come before the join, and
  // `result` may be read after the join without a race.
  cancel();
  t.join();
  ASSERT_TRUE(result.ok()) << result.error().Message();
}

// Runs of one UID that follow each other, UIDs spread over two writers, a
// segment size that makes both rotate: what try-out counts is what the
// real receiver writes.
TEST(Tryout, CountsWhatReceiveWrites) {
  storetest::TempDir t;
  std::vector<std::string> frames;
  for (int i = 0; i < 400; ++i) {
    // The letter changes after three records and the digit after seven: records 3 to 5 are
    // "Cabb0xyz", 6 is "Cabc0xyz" and 7 is "Cabc1xyz", so runs of one UID differ in length.
    std::string uid = std::string("Cab") + static_cast<char>('a' + (i / 3) % 5) + static_cast<char>('0' + (i / 7) % 4) + "xyz";
    storetest::CapturedPacket p{1700000000u + static_cast<uint32_t>(i), 5, 0, std::string(60 + i % 1400, 'q')};
    storetest::CapturedPacket q{1700000000u + static_cast<uint32_t>(i), 9, 0, std::string(1514, 'r')};
    // 80 of the 400 records carry two packets, so records and packets cannot be mistaken for each
    // other in the counts.
    frames.push_back(i % 5 == 0 ? storetest::FramePackets(uid, {p, q}) : storetest::FramePackets(uid, {p}));
  }
  base::Configuration cfg = storetest::Defaults();
  cfg.NumWriters = 2;
  cfg.Segments.MaxSizeBytes = 50000;
  cfg.FlushInterval = std::chrono::seconds(30);
  cfg.RetrievalSla = std::chrono::minutes(1);
  cfg.PKTSocketMode = 0600;
  indexer::RegisterStorage();

  base::Configuration real = cfg;
  real.Root = t / "data";
  real.Mountpoints = {real.Root};
  real.PKTBind = t / "real.sock";
  Counts r0 = Now();
  Feed(ingest::StartPacketReceiver, real, frames);
  // Ends the real run and begins the try-out one; nothing is counted between the two.
  Counts r1 = Now();

  base::Configuration dry = cfg;
  dry.Root = t / "dry";
  dry.Mountpoints = {dry.Root};
  dry.PKTBind = t / "dry.sock";
  Feed(ingest::StartDryModePacketReceiver, dry, frames);
  Counts d1 = Now();

  EXPECT_FALSE(fs::exists(dry.Root)) << "try-out wrote below its root";
  int64_t segments = SizeOf(real.Root, {".pcap"});
  int64_t indexes = SizeOf(real.Root, {".index"});
  // With two writers, more than four segments show that rotation took place, so the equal totals
  // below also cover the headers of later segments.
  ASSERT_GT(Files(real.Root, ".pcap").size(), 4u);
  EXPECT_EQ(r1.pcap - r0.pcap, segments);
  EXPECT_EQ(d1.pcap - r1.pcap, segments);
  EXPECT_EQ(d1.index - r1.index, indexes);
  // No sorted copy is made here: the try-out sink counts one stream under both index types.
  EXPECT_EQ(d1.optimized - r1.optimized, indexes);
  EXPECT_EQ(d1.latency - r1.latency, r1.latency - r0.latency);
  // One latency sample for a record, not for each of the 480 packets.
  EXPECT_EQ(d1.latency - r1.latency, 400);
}

TEST(Tryout, CompressedBackendCountsCompressedBytes) {
  storetest::TempDir t;
  base::Configuration cfg = storetest::Defaults();
  cfg.FS = "s2";
  cfg.Root = t / "dry";
  cfg.PKTBind = t / "s2.sock";
  cfg.PKTSocketMode = 0600;
  cfg.FlushInterval = std::chrono::seconds(30);
  std::vector<std::string> frames;
  for (int i = 0; i < 200; ++i) {
    storetest::CapturedPacket p{1700000000u, 0, 1400, std::string(1400, static_cast<char>(97 + i % 3))};
    frames.push_back(storetest::FramePackets("Cs2s2s2" + std::to_string(i % 3), {p}));
  }
  Counts c0 = Now();
  Feed(ingest::StartDryModePacketReceiver, cfg, frames);
  Counts c1 = Now();
  // With "s2" the bytes are counted behind the compressor as "pcap.s2", so the plain type must
  // stand still.
  EXPECT_EQ(c1.pcap - c0.pcap, 0);
  // Repetitive packets: far fewer compressed bytes than PCAP bytes.
  EXPECT_GT(c1.s2 - c0.s2, 0);
  // The bound is 72000 bytes, a quarter of 288000; the payloads alone come to 280000.
  EXPECT_LT(c1.s2 - c0.s2, 200 * 1440 / 4);
  EXPECT_FALSE(fs::exists(cfg.Root));
}

}  // namespace
}  // namespace lifecycletest

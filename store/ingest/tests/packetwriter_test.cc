/*
 * Tests the packet writer by feeding it hand-built records and reading back the segment and index
 * files it leaves in a temporary directory. Pkt and Record build the input in memory, so no socket
 * is involved, and IndexOf reads the locations back. The expected sizes follow one sum: a 24-byte
 * file header, then 16 bytes plus the captured data for a packet. A segment's name and offset have
 * to be read before Close, which clears both. The naming tests call getName directly under a
 * replaced clock.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byteorder.h"
#include "index/index.h"
#include "index/registerstorage.h"
#include "ingest/packetwriter.h"
#include "tests/sender.h"
#include "tests/tempdir.h"

namespace {

using storetest::CapturedPacket;
using storetest::TempDir;
using namespace std::chrono;

// One index location in a form that compares by value and that gtest can print through the
// operator below when an expectation fails.
struct Loc {
  std::string uid;
  int64_t off, len;
  bool operator==(const Loc&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Loc& l) {
  return os << "(" << l.uid << "," << l.off << "," << l.len << ")";
}

// The fill letter follows from the length (60 gives 'i', 1514 gives 'g'), so packets of different
// sizes usually differ in content too and a swap shows up. A `wire` of 0 means the wire length
// equals the captured one.
CapturedPacket Pkt(size_t len, uint32_t sec = 1700000000, uint32_t usec = 5, uint32_t wire = 0) {
  CapturedPacket p;
  p.sec = sec;
  p.usec = usec;
  p.data = std::string(len, static_cast<char>('a' + len % 26));
  p.wirelen = wire ? wire : static_cast<uint32_t>(len);
  return p;
}

// A negative `count` states the true number of packets; any other value is written as given, so a
// test can claim more packets than the payload holds. `tail` goes behind the last packet and is
// not counted.
ingest::Packet Record(const std::string& uid, const std::vector<CapturedPacket>& pkts,
                     int64_t count = -1, const std::string& tail = "") {
  std::string payload;
  for (const auto& p : pkts) payload += storetest::CaptureRecord(p);
  payload += tail;
  ingest::Packet r;
  r.UID = uid;
  r.Pkts = count < 0 ? static_cast<uint32_t>(pkts.size()) : static_cast<uint32_t>(count);
  // Reserve has to come before the copy, which writes straight into the buffer; SetSize then
  // states how much of it is payload.
  r.Data.Reserve(payload.size());
  std::memcpy(r.Data.data(), payload.data(), payload.size());
  r.Data.SetSize(payload.size());
  r.receivedAt = steady_clock::now();
  return r;
}

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    indexer::RegisterStorage();
    cfg_.Root = dir_.path();
    cfg_.FS = "direct";
    cfg_.IO = "buffered";
    cfg_.IndexerStrategy = "segmented";
    cfg_.WriterBufferSize = 4096;
    // Limits far above what a test writes, so a segment ends only when a test closes it or lowers
    // the limit.
    cfg_.Segments.MaxSizeBytes = int64_t{1} << 30;
    cfg_.Segments.MaxAge = minutes(30);
    auto w = ingest::NewPacketWriter(cfg_, 0);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    w_ = std::move(*w);
  }

  // Every index record written for the segments so far, in file order.
  std::vector<Loc> IndexOf(const std::string& segment) {
    std::vector<Loc> out;
    auto r = indexer::GetReader(segment + ".index");
    // An index that cannot be opened reads as no locations, so a test that expects some fails in
    // its comparison.
    if (!r.ok()) return out;
    EXPECT_TRUE((*r)->ForEach([&](const indexer::IndexLocation& l) {
      out.push_back({std::string(l.UIDText()), l.Offset, l.Length});
      return base::Ok();
    }).ok());
    return out;
  }

  // Members are destroyed in reverse order: the writer goes first, while its directory and
  // configuration still exist.
  TempDir dir_;
  base::Configuration cfg_;
  std::unique_ptr<ingest::PacketWriter> w_;
};

TEST_F(Writer, RecordBecomesPCAPRecordsAndOneLocation) {
  ASSERT_TRUE(w_->WritePacketData(Record("CUIDAAAA", {Pkt(60), Pkt(1514)})).ok());
  std::string seg = w_->segmentWriter().Name();
  // 60 + 16 and 1514 + 16 make 76 + 1530 = 1606 bytes behind the file header.
  EXPECT_EQ(w_->segmentWriter().Offset(), 24 + 1606);
  ASSERT_TRUE(w_->Close().ok());
  EXPECT_EQ(IndexOf(seg), (std::vector<Loc>{{"CUIDAAAA", 24, 1606}}));
  std::string file = storetest::ReadFile(seg);
  ASSERT_EQ(file.size(), 24u + 1606u);
  EXPECT_EQ(file.substr(0, 4), "\xd4\xc3\xb2\xa1");
  EXPECT_EQ(file.substr(24), storetest::PCAPRecord(Pkt(60)) + storetest::PCAPRecord(Pkt(1514)));
  EXPECT_FALSE(storetest::Exists(seg + ".index.opened"));
  EXPECT_TRUE(w_->Close().ok());  // closing again does nothing
}

// A location is 116 bytes here, 100 of data and 16 of header. "AA" joins into 232 bytes at 24;
// "A|A" stays split at 140 although the bytes touch, because the flush ended the run; in "ABA" the
// other UID lies between.
TEST_F(Writer, LocationsMergeOnlyForContiguousRunsBetweenFlushes) {
  struct Case {
    std::string script;  // UID letters; '|' is a flush tick
    std::vector<Loc> want;
  } cases[] = {
      {"AA", {{"CUID_A", 24, 232}}},
      {"A|A", {{"CUID_A", 24, 116}, {"CUID_A", 140, 116}}},
      {"ABA", {{"CUID_A", 24, 116}, {"CUID_B", 140, 116}, {"CUID_A", 256, 116}}},
  };
  for (const auto& c : cases) {
    // A new writer per script, so the offsets start at 24 again.
    auto w = ingest::NewPacketWriter(cfg_, 1);
    ASSERT_TRUE(w.ok());
    std::string seg;
    for (char ch : c.script) {
      if (ch == '|') {
        ASSERT_TRUE((*w)->Flush().ok());
        continue;
      }
      ASSERT_TRUE((*w)->WritePacketData(Record(std::string("CUID_") + ch, {Pkt(100)})).ok());
      seg = (*w)->segmentWriter().Name();
    }
    ASSERT_TRUE((*w)->Close().ok());
    EXPECT_EQ(IndexOf(seg), c.want) << c.script;
  }
}

// One UID whose run fills whole segments: each segment's index gets its
// run, the index of the segment that follows is made ahead while the one
// before is still open, and none is left without a run.
TEST_F(Writer, RunsThatFillWholeSegmentsEachReachTheirIndex) {
  // Lowered before the new writer is built: the limit is copied at construction, so the fixture's
  // own writer keeps the old one.
  cfg_.Segments.MaxSizeBytes = 1000;
  auto w = ingest::NewPacketWriter(cfg_, 2);
  ASSERT_TRUE(w.ok());
  std::vector<std::string> segs;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE((*w)->WritePacketData(Record("CUID_L", {Pkt(284)})).ok());  // 300 bytes
    const std::string& name = (*w)->segmentWriter().Name();
    // The name is empty after a record that filled its segment, since the segment is closed by
    // then; a repeated name is the same segment still open.
    if (!name.empty() && (segs.empty() || segs.back() != name)) segs.push_back(name);
  }
  ASSERT_TRUE((*w)->Close().ok());
  // A segment takes the header and four records (924 + 300 >= 1000).
  ASSERT_EQ(segs.size(), 3u);
  for (const auto& seg : segs) {
    EXPECT_EQ(IndexOf(seg), (std::vector<Loc>{{"CUID_L", 24, 1200}})) << seg;
    EXPECT_FALSE(storetest::Exists(seg + ".index.opened")) << seg;
    EXPECT_EQ(storetest::ReadFile(seg).size(), 1224u);
    // What was allocated ahead (megabytes) is given back at the close.
    for (const std::string& f : {seg, seg + ".index"}) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      // st_blocks counts units of 512 bytes. The bound of 64 KiB leaves room for the file system's
      // rounding of a 1224-byte file, yet is far below the space allocated ahead.
      EXPECT_LT(st.st_blocks * 512, 64 << 10) << f;
    }
  }
}

TEST_F(Writer, TimeStampsCarryAndWireLengthIsAtLeastCaptured) {
  // 1500000 microseconds are one second too many: 100 s becomes 101 s and 500000 us. The wire
  // length of 60 is below the 100 captured bytes and is raised to 100.
  ASSERT_TRUE(w_->WritePacketData(Record("CUIDAAAA", {Pkt(100, 100, 1500000, 60)})).ok());
  std::string seg = w_->segmentWriter().Name();
  ASSERT_TRUE(w_->Close().ok());
  std::string rec = storetest::ReadFile(seg).substr(24, 16);
  std::string want;
  base::AppendLe32(want, 101);
  base::AppendLe32(want, 500000);
  base::AppendLe32(want, 100);
  base::AppendLe32(want, 100);
  EXPECT_EQ(rec, want);
}

// Nothing of a malformed record reaches the segment or the index, and the
// writer keeps going.
TEST_F(Writer, MalformedRecordsAreRefusedBeforeAnyByteIsWritten) {
  struct Case {
    const char* name;
    ingest::Packet rec;
    std::string err;
  };
  // All three cases start with a good packet, so a writer that checked packets only as it wrote
  // them would have moved the offset before it failed.
  std::vector<Case> cases;
  cases.push_back({"CountAboveContent", Record("CUIDBBBB", {Pkt(60), Pkt(70)}, 3),
                   "Error writing packets: Write failed, buf smaller than minimum length: 0 < 24"});
  {
    ingest::Packet r = Record("CUIDBBBB", {Pkt(60)});
    // The second packet's header claims 2000 captured bytes, but only 1000 follow it.
    std::string payload = storetest::CaptureRecord(Pkt(60)) + storetest::CaptureRecord(Pkt(1000), 2000);
    r.Pkts = 2;
    r.Data.Reserve(payload.size());
    std::memcpy(r.Data.data(), payload.data(), payload.size());
    r.Data.SetSize(payload.size());
    cases.push_back({"CapturedBeyondPayload", std::move(r),
                     "Error writing packets: Write failed, packet smaller than snaplen: 1000 < 2000"});
  }
  cases.push_back({"CapturedAboveMaximum", Record("CUIDBBBB", {Pkt(60), Pkt(300000)}),
                   "Error writing packets: Write failed, captured length 300000 above the maximum of 262144"});

  ASSERT_TRUE(w_->WritePacketData(Record("CUIDAAAA", {Pkt(60)})).ok());
  std::string seg = w_->segmentWriter().Name();
  int64_t offset = w_->segmentWriter().Offset();
  for (auto& c : cases) {
    base::Status s = w_->WritePacketData(c.rec);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Message(), c.err) << c.name;
    EXPECT_TRUE(s.error().Is(ingest::MalformedRecord())) << c.name;
    // An unchanged offset shows that the good first packet was not written either.
    EXPECT_EQ(w_->segmentWriter().Offset(), offset) << c.name;
  }
  ASSERT_TRUE(w_->WritePacketData(Record("CUIDAAAA", {Pkt(70)})).ok());
  ASSERT_TRUE(w_->Close().ok());
  EXPECT_EQ(storetest::ReadFile(seg).size(), 24u + 76u + 86u);
  // 76 + 86 = 162 in a single location: the refused records of another UID did not break the run.
  EXPECT_EQ(IndexOf(seg), (std::vector<Loc>{{"CUIDAAAA", 24, 162}}));
}

TEST_F(Writer, BytesAfterTheLastCountedPacketAreIgnored) {
  ASSERT_TRUE(w_->WritePacketData(Record("CUIDAAAA", {Pkt(60)}, -1, "0123456789")).ok());
  std::string seg = w_->segmentWriter().Name();
  ASSERT_TRUE(w_->Close().ok());
  EXPECT_EQ(storetest::ReadFile(seg).size(), 24u + 76u);
}

// A record without packets locates nothing: no zero-length record, and no
// index (nor segment) when none is open.
TEST_F(Writer, EmptyRecordsLeaveNoTrace) {
  ASSERT_TRUE(w_->WritePacketData(Record("CUIDAAAA", {})).ok());
  ASSERT_TRUE(w_->Flush().ok());
  ASSERT_TRUE(w_->Close().ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  ASSERT_TRUE(w_->WritePacketData(Record("CUIDAAAA", {Pkt(60)})).ok());
  // The empty record of another UID must not end the run around it: both 76-byte packets still
  // share one location of 152 bytes.
  ASSERT_TRUE(w_->WritePacketData(Record("CUIDBBBB", {})).ok());
  ASSERT_TRUE(w_->WritePacketData(Record("CUIDAAAA", {Pkt(60)})).ok());
  std::string seg = w_->segmentWriter().Name();
  ASSERT_TRUE(w_->Close().ok());
  EXPECT_EQ(IndexOf(seg), (std::vector<Loc>{{"CUIDAAAA", 24, 152}}));
}

system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

TEST_F(Writer, SegmentNamesCarryUTCTimeAndWriterNumber) {
  auto idx = indexer::GetStrategy("noop", false, 0);
  ingest::PacketWriter pw(cfg_, 3, ".s2", nullptr, std::move(*idx));
  auto t = At(2024, 3, 5, 13, 45, 7, 123);
  // The clock reads `t` by reference, so assigning `t` later moves the writer's time.
  pw.now = [&] { return t; };
  auto name = pw.getName();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, dir_.path() + "/2024-03-05/rull.2024-03-05_13:45:07.123_03.pcap.s2");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/2024-03-05"));
  t = At(2024, 3, 5, 23, 59, 59, 999);
  EXPECT_EQ(*pw.getName(), dir_.path() + "/2024-03-05/rull.2024-03-05_23:59:59.999_03.pcap.s2");
}

// The same millisecond, or a clock that stepped back onto names in use,
// never yields a name that is taken.
TEST_F(Writer, RepeatedNamesMoveOn) {
  auto idx = indexer::GetStrategy("noop", false, 0);
  ingest::PacketWriter pw(cfg_, 0, "", nullptr, std::move(*idx));
  auto t = At(2024, 3, 5, 13, 45, 7, 123);
  pw.now = [&] { return t; };
  std::string day = dir_.path() + "/2024-03-05/rull.2024-03-05_13:45:07.";
  EXPECT_EQ(*pw.getName(), day + "123_00.pcap");
  storetest::WriteFile(day + "123_00.pcap", "x");
  // getName creates no segment file, so 124 stays free until the test writes it.
  EXPECT_EQ(*pw.getName(), day + "124_00.pcap");  // same millisecond
  storetest::WriteFile(day + "125_00.pcap.index", "x");  // a segment deleted before its index
  t = At(2024, 3, 5, 13, 45, 7, 125);
  // The leftover index alone makes 125 taken.
  EXPECT_EQ(*pw.getName(), day + "126_00.pcap");
  t = At(2024, 3, 5, 13, 45, 7, 123);  // the clock stepped back
  // 123 is taken and 124 is free, although 126 was given out before: the choice follows the files
  // present, not the last name given.
  EXPECT_EQ(*pw.getName(), day + "124_00.pcap");
  storetest::WriteFile(day + "124_00.pcap", "x");
  // From 123 on, 124 is now taken and 125 has its index, which leads to 126 again, as no file was
  // made under that name.
  EXPECT_EQ(*pw.getName(), day + "126_00.pcap");
}

TEST_F(Writer, UnwritableRootFailsTheRecord) {
  storetest::WriteFile(dir_ / "file", "x");
  // The root is a regular file, so no day directory can be made below it.
  cfg_.Root = dir_ / "file";
  auto w = ingest::NewPacketWriter(cfg_, 0);
  base::Status s = (*w)->WritePacketData(Record("CUIDAAAA", {Pkt(60)}));
  ASSERT_FALSE(s.ok());
  // The segment is opened when the record asks for its room, before any
  // of its bytes is written.
  EXPECT_EQ(s.error().Message().rfind("Error writing packets: Error opening new file: Failed to create parent dir: ", 0), 0u)
      << s.error().Message();
  // A failure of the store must stay distinguishable from a bad record, which carries the
  // MalformedRecord mark.
  EXPECT_FALSE(s.error().Is(ingest::MalformedRecord()));
}

}  // namespace

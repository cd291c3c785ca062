/*
 * Tests how a PCAP segment and its index become a ZIP archive with one member per UID, plus the
 * ".uids" index that points into it. MakeSegment writes the input and keeps each UID's bytes in
 * byUID as the expected answer. The tests then pass the segment to sortAndUploadPCAP with a store
 * in a temporary directory and compare sizes, index records and member contents. Archives are also
 * read back with python3, bsdtar, zstd and capinfos, which must be installed, so a mistake shared
 * by this project's writer and reader would still show.
 */
#include "tier/archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/registerstorage.h"
#include "index/zipindex.h"
#include "tests/tempdir.h"
#include "tier/archivenames.h"

namespace {

using storetest::TempDir;

const base::Context kBg = base::Context::Background();

// The length is passed because the bytes contain zeros: without it the string would end after its
// fifth byte.
const std::string kGlobalHeader("\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                "\x00\x00\x01\x00\x01\x00\x00\x00",
                                24);

// Runs `cmd` through the shell and returns what it prints to standard output; error output is
// included only if the command redirects it. `status` gets the raw value from pclose, so compare
// it with 0 and do not read it as an exit code. If the command cannot be started, the result is
// empty and `status` is left as it was.
std::string RunCmd(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

// One packet record: 16-byte time stamps, lengths, an Ethernet frame whose
// bytes say which UID and which packet it is.
std::string Packet(int sec, const std::string& tag, size_t len) {
  // At least 14 bytes, the size of an Ethernet header, so that the writes to bytes 12 and 13 below
  // stay inside the frame.
  std::string frame(std::max<size_t>(len, 14), '\0');
  for (size_t i = 0; i < frame.size(); i++) frame[i] = tag[i % tag.size()];
  frame[12] = '\x08';
  frame[13] = '\x00';
  std::string rec;
  // Writes the low byte first, the byte order kGlobalHeader announces for the record headers.
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) rec.push_back(static_cast<char>(v >> (8 * i)));
  };
  le32(static_cast<uint32_t>(sec));
  le32(0);
  // The length goes in twice, as captured and as original length, because the frame is not cut.
  // Packet(1, "a1", 60) thus gives 16 + 60 = 76 bytes.
  le32(static_cast<uint32_t>(frame.size()));
  le32(static_cast<uint32_t>(frame.size()));
  return rec + frame;
}

// A segment and its index written the way the write path writes them: runs
// contiguous after the global header, in arrival order.
struct Segment {
  // The index lies beside the segment, at this path with ".index" added.
  std::string path;
  std::map<std::string, std::string> byUID;  // the runs of each UID, in order
};

// Writes `runs` in the order given, so the same UID may appear more than once and its runs need
// not be neighbours. An empty run still gets an index record, of length 0.
Segment MakeSegment(const std::string& path, const std::vector<std::pair<std::string, std::string>>& runs) {
  Segment s{path, {}};
  std::string data = kGlobalHeader;
  auto w = indexer::Get("binary")->GetWriter(path + ".index");
  EXPECT_TRUE(w.ok());
  for (const auto& [uid, bytes] : runs) {
    // The size of `data` before the append is the run's offset: the first run starts at 24, right
    // after the header, and if it has 76 bytes the second starts at 100.
    EXPECT_TRUE((*w)->AddUID(uid, indexer::Location{path, static_cast<int64_t>(data.size()),
                                                    static_cast<int64_t>(bytes.size())})
                    .ok());
    data += bytes;
    s.byUID[uid] += bytes;
  }
  EXPECT_TRUE((*w)->Close().ok());
  storetest::WriteFile(path, data);
  return s;
}

// Registers the index storage before each test, since MakeSegment asks for the format by its name,
// "binary".
class Archive : public ::testing::Test {
 protected:
  void SetUp() override { indexer::RegisterStorage(); }
};

// ".zip" is added to a plain segment name, takes the place of a compression suffix, and is not
// added twice. Any other name ends the process, which EXPECT_DEATH checks in a child process.
TEST_F(Archive, ZipNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"rull.2024-01-02_03:04:05.678_00.pcap", "rull.2024-01-02_03:04:05.678_00.pcap.zip"},
      {"rull.2024-01-02_03:04:05.678_00.pcap.s2", "rull.2024-01-02_03:04:05.678_00.pcap.zip"},
      {"x.pcap.zip", "x.pcap.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(tier::zipName(c.in), c.want);
  EXPECT_DEATH(tier::zipName("x.txt"), "Unexpected pcap filename: x.txt");
}

TEST_F(Archive, ConvertedArchiveAgreesWithIndependentReaders) {
  TempDir td;
  std::string day = td / "data/2024-01-02";
  std::filesystem::create_directories(day);
  std::string A = "CAAAAAAAAAAAAAAAAA", B = "CBBBBBB", C = "Czero";
  std::string a1 = Packet(1, "a1", 60) + Packet(2, "a1b", 1500);
  std::string b1 = Packet(3, "b1", 90);
  std::string a2 = Packet(4, "a2", 70);
  // A's two runs lie on either side of B's, so its member has to be gathered from two places, and
  // C has an index record but no packets.
  Segment seg = MakeSegment(day + "/s.pcap", {{A, a1}, {B, b1}, {A, a2}, {C, ""}});
  objectstore::Local os(td / "bucket");
  std::string key = "sensor/2024-01-02/s.pcap.zip";
  tier::UploadResult r = tier::sortAndUploadPCAP(os, seg.path, key, td / "data", kBg);
  ASSERT_FALSE(r.err) << r.err->Message();
  std::string archive = td / "bucket" + "/" + key;
  EXPECT_EQ(r.archiveBytes, tier::getFileSize(archive));
  // One 46-byte record for each UID, not for each run: 138 bytes for A, B and C. The segment's own
  // index has one 40-byte record per run, so 160 bytes below.
  EXPECT_EQ(r.uidsBytes, 3 * 46);
  EXPECT_EQ(r.segmentBytes, tier::getFileSize(seg.path));
  EXPECT_EQ(r.indexBytes, 4 * 40);
  std::string localUids = td / "data/indexes/sensor/2024-01-02/s.pcap.zip.uids";
  ASSERT_TRUE(storetest::Exists(localUids));
  EXPECT_EQ(storetest::ReadFile(localUids), storetest::ReadFile(archive + ".uids"));

  // Python's zipfile: names and where each member's data begins.
  std::string script = td / "l.py";
  // A member's data follows its local header, which is 30 fixed bytes and the file name. The sum
  // leaves no room for an extra field, so the comparison also requires that the archive has none.
  storetest::WriteFile(script,
                       "import sys, zipfile\n"
                       "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                       "    print(i.filename, i.header_offset + 30 + len(i.filename.encode()) + 0,"
                       " i.compress_size, i.file_size, i.compress_type)\n");
  std::string listed = RunCmd("/usr/bin/python3 " + script + " '" + archive + "'");
  auto idx = indexer::NewZIPIndexReader(localUids);
  ASSERT_TRUE(idx.ok());
  std::ostringstream want;
  std::vector<indexer::ZIPIndexLocation> recs;
  ASSERT_TRUE((*idx)->ForEach([&](const indexer::ZIPIndexLocation& l) {
    recs.push_back(l);
    return base::Ok();
  }).ok());
  ASSERT_EQ(recs.size(), 3u);
  std::vector<std::string> uids = {A, B, C};
  for (size_t i = 0; i < recs.size(); i++) {
    std::string uid(reinterpret_cast<const char*>(recs[i].UID.data()));
    EXPECT_EQ(uid, uids[i]);
    // Builds the line the script should print for this member; 93 is the ZIP method number for
    // Zstandard.
    want << uid << ".pcap " << recs[i].Offset << " " << recs[i].CompressedLength << " "
         << recs[i].UncompressedLength << " 93\n";
    // Each member is a capture of its own with a 24-byte header. A has 24 + 76 + 1516 + 86 = 1702
    // bytes, and C has just the 24.
    EXPECT_EQ(recs[i].UncompressedLength, 24 + seg.byUID[uid].size());
  }
  // The first member's header is at offset 0, and the 5 is the length of ".pcap".
  EXPECT_EQ(recs[0].Offset, 30 + A.size() + 5);
  EXPECT_EQ(listed, want.str());

  std::string all = storetest::ReadFile(archive);
  for (size_t i = 0; i < recs.size(); i++) {
    // bsdtar extracts the member: the global header and the UID's runs in
    // index order.
    int st = 0;
    std::string got = RunCmd("bsdtar -xOf '" + archive + "' " + uids[i] + ".pcap", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(got, kGlobalHeader + seg.byUID[uids[i]]) << uids[i];
    // The bytes the index points at are one whole Zstandard frame.
    std::string fp = td / ("m" + std::to_string(i) + ".zst");
    storetest::WriteFile(fp, all.substr(recs[i].Offset, recs[i].CompressedLength));
    RunCmd("zstd -q -t '" + fp + "' 2>&1", &st);
    EXPECT_EQ(st, 0) << uids[i];
    // capinfos reads the member as a capture with the UID's packets.
    std::string pc = td / ("m" + std::to_string(i) + ".pcap");
    storetest::WriteFile(pc, got);
    std::string info = RunCmd("capinfos -c -M '" + pc + "' 2>&1", &st);
    EXPECT_EQ(st, 0) << info;
    // A has three packets, since its first run holds two and its second one.
    int want_pkts = uids[i] == A ? 3 : uids[i] == B ? 1 : 0;
    EXPECT_NE(info.find("Number of packets:   " + std::to_string(want_pkts)), std::string::npos) << info;
  }
}

// An index without records is not an error: the archive and a ".uids" file are still made.
TEST_F(Archive, EmptyIndexGivesEmptyArchive) {
  TempDir td;
  std::filesystem::create_directories(td / "d/2024-01-02");
  Segment seg = MakeSegment(td / "d/2024-01-02/e.pcap", {});
  objectstore::Local os(td / "b");
  tier::UploadResult r = tier::sortAndUploadPCAP(os, seg.path, "s/2024-01-02/e.pcap.zip", td / "d", kBg);
  ASSERT_FALSE(r.err) << r.err->Message();
  // A ZIP file without members consists of the end of central directory record alone, which is 22
  // bytes.
  EXPECT_EQ(r.archiveBytes, 22);
  EXPECT_EQ(r.uidsBytes, 0);
  EXPECT_TRUE(storetest::Exists(td / "d/indexes/s/2024-01-02/e.pcap.zip.uids"));
}

// A store that refuses every upload after reading a little.
class RejectingStore : public objectstore::Local {
 public:
  using Local::Local;
  // Returns with the rest of the archive unread, so the test also shows that sortAndUploadPCAP
  // comes back with the store's error when its upload stops early.
  base::Status UploadReader(const base::Context&, base::Reader& r, const std::string&) const override {
    uint8_t buf[100];
    (void)r.Read(base::MutableBytes(buf, sizeof buf));
    return base::Error("quota exceeded");
  }
};

TEST_F(Archive, FailuresLeaveNoLocalCopy) {
  TempDir td;
  std::filesystem::create_directories(td / "d/2024-01-02");
  std::string big;
  // 200 packets of 1016 bytes make 203200 bytes for each of the two UIDs, far more than the store
  // reads.
  for (int i = 0; i < 200; i++) big += Packet(i, "p" + std::to_string(i), 1000);
  Segment seg = MakeSegment(td / "d/2024-01-02/f.pcap", {{"CUID01", big}, {"CUID02", big}});
  RejectingStore rej(td / "b");
  tier::UploadResult r = tier::sortAndUploadPCAP(rej, seg.path, "s/2024-01-02/f.pcap.zip", td / "d", kBg);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->Message().find("quota exceeded"), std::string::npos) << r.err->Message();
  EXPECT_EQ(r.archiveBytes, 0);
  EXPECT_FALSE(storetest::Exists(td / "d/indexes/s/2024-01-02/f.pcap.zip.uids"));

  // A key whose local copy would leave <root>/indexes is refused.
  objectstore::Local os(td / "b");
  // From d/indexes, the two ".." steps lead to the temporary directory itself, so an unchecked
  // path would end up in its "escape" directory, which is what the next checks look for.
  r = tier::sortAndUploadPCAP(os, seg.path, "../../escape/f.pcap.zip", td / "d", kBg);
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(storetest::Exists(td / "escape"));
  EXPECT_FALSE(storetest::Exists(td / "escape/f.pcap.zip.uids"));

  r = tier::sortAndUploadPCAP(os, td / "d/2024-01-02/none.pcap", "k.zip", td / "d", kBg);
  ASSERT_TRUE(r.err);
  // rfind with position 0 tests for a prefix. The error names the index, so a missing segment is
  // noticed when its index is opened.
  EXPECT_EQ(r.err->Message().rfind("Failed to open index ", 0), 0u) << r.err->Message();
}

// A writer killed (or stopped by a full disk) after its index records
// reached the file but before all their packets did: the segment ends inside
// a run, and the index may end inside a record. The archive holds what the
// segment holds, as the finders serve it, instead of failing on every pass
// until the janitor deletes the segment.
TEST_F(Archive, SegmentCutShortByACrashArchivesTheRunsItHolds) {
  TempDir td;
  std::filesystem::create_directories(td / "d/2024-01-02");
  std::string A = "CAAAAAA", B = "CBBBBBB", C = "CCCCCCC";
  std::string a1 = Packet(1, "a1", 200), b1 = Packet(2, "b1", 300), a2 = Packet(3, "a2", 90);
  std::string c1 = Packet(4, "c1", 500);
  // With 16 bytes added per packet, the runs end at 240 (a1), 556 (b1), 662 (a2) and 1178 (c1).
  // The third case takes off 521 bytes and leaves 657, which cuts into a2: A keeps a1 only, and C
  // is gone.
  Segment seg = MakeSegment(td / "d/2024-01-02/c.pcap", {{A, a1}, {B, b1}, {A, a2}, {C, c1}});
  struct Case {
    const char* name;
    size_t cut;          // bytes taken off the segment's end
    size_t indexExtra;   // bytes of a partial record after the index's last one
    std::vector<std::string> members;
  } cases[] = {
      {"inside the last run", 10, 0, {A, B}},
      {"inside the last run, partial index record", 10, 17, {A, B}},
      {"inside an earlier run", c1.size() + 5, 0, {A, B}},
      {"whole segment intact, partial index record", 0, 39, {A, B, C}},
      {"only the header left", a1.size() + b1.size() + a2.size() + c1.size(), 0, {}},
  };
  // Each case overwrites both files, so the whole contents are kept here and every case is cut
  // from them afresh.
  const std::string data = storetest::ReadFile(seg.path);
  const std::string index = storetest::ReadFile(seg.path + ".index");
  objectstore::Local os(td / "b");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storetest::WriteFile(seg.path, data.substr(0, data.size() - c.cut));
    // Both extra lengths, 17 and 39, are short of a 40-byte record, so they stand for a last
    // record that was only partly written.
    storetest::WriteFile(seg.path + ".index", index + std::string(c.indexExtra, '\x01'));
    // A key of its own for each case, so that no case can pass on an archive left by an earlier
    // one.
    std::string key = "s/2024-01-02/c" + std::to_string(n++) + ".pcap.zip";
    tier::UploadResult r = tier::sortAndUploadPCAP(os, seg.path, key, td / "d", kBg);
    ASSERT_FALSE(r.err) << r.err->Message();
    std::string archive = td / "b" + "/" + key;
    EXPECT_EQ(r.uidsBytes, static_cast<int64_t>(46 * c.members.size()));
    auto idx = indexer::NewZIPIndexReader(td / "d/indexes" + "/" + key + ".uids");
    ASSERT_TRUE(idx.ok());
    std::vector<std::string> got;
    ASSERT_TRUE((*idx)->ForEach([&](const indexer::ZIPIndexLocation& l) {
      got.emplace_back(reinterpret_cast<const char*>(l.UID.data()));
      return base::Ok();
    }).ok());
    EXPECT_EQ(got, c.members);
    // Each member holds exactly the UID's runs that lie wholly inside.
    size_t end = data.size() - c.cut;
    std::map<std::string, std::string> want;
    size_t at = kGlobalHeader.size();
    for (const auto& [uid, run] : std::vector<std::pair<std::string, std::string>>{{A, a1}, {B, b1}, {A, a2}, {C, c1}}) {
      // A run that ends exactly at the cut still counts. The position moves on past dropped runs
      // as well, since the offsets are those of the uncut segment.
      if (at + run.size() <= end) want[uid] += run;
      at += run.size();
    }
    for (const std::string& uid : c.members) {
      int st = 0;
      EXPECT_EQ(RunCmd("bsdtar -xOf '" + archive + "' " + uid + ".pcap", &st), kGlobalHeader + want[uid]) << uid;
      EXPECT_EQ(st, 0);
    }
  }
}

}  // namespace

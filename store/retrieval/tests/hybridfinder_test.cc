#include "retrieval/hybridfinder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "index/registerstorage.h"
#include "index/zipindex.h"
#include "retrieval/tests/shipped.h"
#include "tests/tempdir.h"
#include "tier/archive.h"

namespace {

using storetest::TempDir;
using namespace shipped;

// An archive index of one record for each UID.
std::string Records(const std::vector<std::string>& uids) {
  std::string out;
  uint32_t at = 30;
  for (const std::string& uid : uids) {
    indexer::ZIPIndexLocation l;
    std::copy(uid.begin(), uid.end(), l.UID.begin());
    l.Offset = at;
    l.CompressedLength = 40;
    l.UncompressedLength = 100;
    at += 100;
    uint8_t rec[indexer::kZIPIndexRecordSize];
    indexer::EncodeZIPIndexRecord(l, rec);
    out.append(reinterpret_cast<const char*>(rec), sizeof rec);
  }
  return out;
}

// The archives of a UID whose local files are all gone come from this
// sensor's own index copies, plain and S2 segments alike, in the order of
// their days and names; another sensor's copies and a day's daily index are
// not this sensor's archives.
TEST(HybridFinder, ArchivesOfTheSensorsOwnCopiesInTheirOrder) {
  indexer::RegisterStorage();
  TempDir td;
  base::Configuration cfg;
  cfg.Root = td / "root";
  cfg.Mountpoints = {cfg.Root};
  cfg.OS = {"local", td / "bucket", "", "sensor", ""};
  cfg.HTTPBind = "";
  const std::string copies = cfg.Root + "/indexes";
  for (const char* d : {"/sensor/2024-03-01", "/sensor/2024-03-02", "/other/2024-03-01"}) {
    std::filesystem::create_directories(copies + d);
  }
  storetest::WriteFile(copies + "/sensor/2024-03-02/rull.a_00.pcap.zip.uids", Records({"CHYB001", "CHYB002"}));
  storetest::WriteFile(copies + "/sensor/2024-03-01/rull.b_00.pcap.zip.uids", Records({"CHYB001"}));
  storetest::WriteFile(copies + "/sensor/2024-03-01/rull.a_00.pcap.zip.uids", Records({"CHYB001", "CHYB003"}));
  storetest::WriteFile(copies + "/other/2024-03-01/rull.c_00.pcap.zip.uids", Records({"CHYB001"}));
  std::filesystem::create_directories(cfg.Root + "/sensors");
  storetest::WriteFile(cfg.Root + "/sensors/sensor.json",
                       "{\"implemenation\":\"local\",\"bucket\":\"" + td / "bucket" + "\",\"path\":\"sensor\"}");
  retrieval::HybridFinder h(cfg);
  ASSERT_TRUE(h.Refresh().ok());
  auto p = h.plan("CHYB001", false);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_FALSE(p->wouldFetch);
  std::vector<std::string> got;
  for (const auto& part : p->parts) {
    ASSERT_TRUE(part.index);
    EXPECT_TRUE(part.runs.empty());
    EXPECT_TRUE(part.index->ostore);
    got.push_back(part.day + " " + part.archive + " " + part.index->idx->String());
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2024-03-01 rull.a_00.pcap.zip " + copies + "/sensor/2024-03-01/rull.a_00.pcap.zip.uids",
                     "2024-03-01 rull.b_00.pcap.zip " + copies + "/sensor/2024-03-01/rull.b_00.pcap.zip.uids",
                     "2024-03-02 rull.a_00.pcap.zip " + copies + "/sensor/2024-03-02/rull.a_00.pcap.zip.uids",
                 }));
  EXPECT_TRUE(h.MayStall("CHYB002"));
  EXPECT_FALSE(h.MayStall("CHYBNONE"));
  auto range = h.GetRange("a", "b");
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().Message(), "Not implemented");
}

// A segment that retention deletes after a download's size and plan were
// made, before its stream reaches it, is read from its archive: the stream
// is as long as its size said and holds each segment's records once, in
// order, whichever of the two segments went. A segment whose archive holds
// other bytes of the UID than its runs is left out, and the stream ends
// short, as it would without an archive.
TEST(HybridFinder, SegmentsDeletedDuringTheStreamComeFromTheirArchives) {
  indexer::RegisterStorage();
  for (const std::string gone : {"rull.x.pcap", "rull.y.pcap"}) {
    SCOPED_TRACE(gone);
    TempDir td;
    const std::string root = td / "A", day = root + "/2024-01-02";
    std::filesystem::create_directories(day);
    const std::string a = Pkt('a', 30) + Pkt('b', 50), b = Pkt('c', 70), c = Pkt('d', 20);
    WriteSegment(day, "rull.x.pcap", {{"CUIDAA", a}, {"CUIDBB", c}});
    WriteSegment(day, "rull.y.pcap", {{"CUIDAA", b}, {"CUIDBB", c}});
    base::Configuration cfg;
    cfg.Root = root;
    cfg.Mountpoints = {root};
    cfg.OS = {"local", td / "bucket", "", "sensorA", ""};
    cfg.HTTPBind = "";
    Ship(cfg, 2);
    // The segments' own indexes are searched.
    for (const char* seg : {"/rull.x.pcap", "/rull.y.pcap"}) std::filesystem::remove(day + seg + ".index.optimized");
    // CUIDBB's runs in the segment y, once shipped, are more than its
    // archive holds of it.
    {
      const std::string y = day + "/rull.y.pcap";
      std::filesystem::remove(y + ".index");
      auto w = indexer::Get("binary")->GetWriter(y + ".index");
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE((*w)->AddUID("CUIDAA", {y, 24, static_cast<int64_t>(b.size())}).ok());
      ASSERT_TRUE((*w)->AddUID("CUIDBB", {y, 24, static_cast<int64_t>(b.size() + c.size())}).ok());
      ASSERT_TRUE((*w)->Close().ok());
    }

    retrieval::HybridFinder h(cfg);
    ASSERT_TRUE(h.Refresh().ok());
    for (const char* uid : {"CUIDAA", "CUIDBB"}) {
      auto p = h.plan(uid, true);
      ASSERT_TRUE(p.ok()) << p.error().Message();
      ASSERT_EQ(p->parts.size(), 2u) << uid;
      for (const auto& part : p->parts) EXPECT_FALSE(part.index) << uid << " " << part.archive;
    }
    auto size = h.GetUIDSize("CUIDAA");
    ASSERT_TRUE(size.ok()) << size.error().Message();
    EXPECT_EQ(*size, static_cast<int64_t>(kHeader.size() + a.size() + b.size()));
    auto other = h.GetUIDSize("CUIDBB");
    ASSERT_TRUE(other.ok()) << other.error().Message();
    EXPECT_EQ(*other, static_cast<int64_t>(kHeader.size() + c.size() + b.size() + c.size()));

    auto st = h.GetFile("CUIDAA");
    ASSERT_TRUE(st.ok()) << st.error().Message();
    auto st2 = h.GetFile("CUIDBB");
    ASSERT_TRUE(st2.ok()) << st2.error().Message();
    uint8_t hdr[24];
    ASSERT_EQ((*st)->Read(base::MutableBytes(hdr, sizeof hdr)).n, sizeof hdr);
    ASSERT_EQ((*st2)->Read(base::MutableBytes(hdr, sizeof hdr)).n, sizeof hdr);
    std::filesystem::remove(day + "/" + gone);
    EXPECT_EQ(ReadStream(**st), a + b);
    EXPECT_EQ(ReadStream(**st2), gone == "rull.y.pcap" ? c : c + b + c);
    EXPECT_TRUE((*st)->Close().ok());
    EXPECT_TRUE((*st2)->Close().ok());
  }
}

// An index fetched from the store reads as its local copy would, so that
// its records name the archive by its key; one the store does not hold is
// nothing, and one it cannot give is an error that says which.
TEST(BucketIndexes, FetchedIndexesReadAsTheirLocalCopies) {
  TempDir td;
  const std::string bucket = td / "bucket";
  std::filesystem::create_directories(bucket + "/sensor/2024-03-01/broken.pcap.zip.uids");
  storetest::WriteFile(bucket + "/sensor/2024-03-01/a.pcap.zip.uids", Records({"CHYB001", "CHYB002"}));
  const std::string root = td / "root";
  retrieval::BucketIndexes b(std::make_shared<objectstore::Local>(bucket), root);
  auto found = b.Find(base::Context::Background(), "sensor/2024-03-01/a.pcap.zip");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  auto locs = (*found)->idx->FindUID("CHYB002").locations;
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0].File, root + "/indexes/sensor/2024-03-01/a.pcap.zip");
  EXPECT_EQ(locs[0].Offset, 130);
  EXPECT_FALSE(std::filesystem::exists(root));
  // Kept: the store is not asked again.
  std::filesystem::remove(bucket + "/sensor/2024-03-01/a.pcap.zip.uids");
  auto again = b.Find(base::Context::Background(), "sensor/2024-03-01/a.pcap.zip");
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->idx, (*found)->idx);

  auto none = b.Find(base::Context::Background(), "sensor/2024-03-01/gone.pcap.zip");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  auto broken = b.Find(base::Context::Background(), "sensor/2024-03-01/broken.pcap.zip");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().Message().find("sensor/2024-03-01/broken.pcap.zip.uids"), std::string::npos)
      << broken.error().Message();
}

}  // namespace

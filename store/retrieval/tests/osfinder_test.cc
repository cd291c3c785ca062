#include "retrieval/osfinder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "index/index.h"
#include "index/registerstorage.h"
#include "index/zipindex.h"
#include "retrieval/hybridfinder.h"
#include "retrieval/tests/shipped.h"
#include "tests/sender.h"
#include "tests/tempdir.h"
#include "tier/sync.h"
#include "tier/uploader.h"
#include "vfs/pcapformat.h"

namespace {

using storetest::TempDir;
using namespace shipped;

// Node A ships a segment; node B, on another root, syncs and serves the
// UID from the archive alone.
TEST(OSFinder, TwoNodesOverALocalBucket) {
  indexer::RegisterStorage();
  TempDir td;
  std::string rootA = td / "A", bucket = td / "bucket", rootB = td / "B";
  std::string day = rootA + "/2024-01-02";
  std::filesystem::create_directories(day);
  std::string a = Pkt('a', 44) + Pkt('b', 60);
  WriteSegment(day, "rull.x.pcap", {{"CUIDAA", a}});

  base::Configuration cfgA;
  cfgA.Root = rootA;
  cfgA.Mountpoints = {rootA};
  cfgA.OS = {"local", bucket, "", "sensorA", ""};
  Ship(cfgA, 1);

  base::Configuration cfgB;
  cfgB.Root = rootB;
  cfgB.OS = {"local", bucket, "", "central", ""};
  cfgB.SyncFull = true;
  tier::Syncer s(cfgB, std::make_shared<objectstore::Local>(bucket));
  ASSERT_TRUE(s.Sync().ok());

  retrieval::OSFinder f(cfgB);
  auto r = f.MaybeRefresh();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Opened, 1);
  EXPECT_EQ(f.GetUIDSizeBytes("CUIDAA"), static_cast<int64_t>(24 + a.size()));
  EXPECT_EQ(f.GetUIDSizeBytes("CUIDZZ"), 0);
  // Only a UID an archive holds waits on the store.
  EXPECT_TRUE(f.MayStall("CUIDAA"));
  EXPECT_FALSE(f.MayStall("CUIDZZ"));
  auto st = f.GetFile("CUIDAA");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE((*st)->MayStall());
  EXPECT_EQ(ReadStream(**st), kHeader + a);
  auto again = f.MaybeRefresh();  // within 30 s: nothing
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, retrieval::RefreshResult{});
  auto range = f.GetRange("A", "Z");
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(ReadStream(**range), "");

  // The bucket directory written another way is the same directory.
  for (const std::string& spelling : {bucket + "/", td.path() + "//bucket/."}) {
    base::Configuration cfgC = cfgB;
    cfgC.OS.Bucket = spelling;
    retrieval::OSFinder c(cfgC);
    ASSERT_TRUE(c.Refresh().ok());
    EXPECT_EQ(c.GetUIDSizeBytes("CUIDAA"), static_cast<int64_t>(24 + a.size())) << spelling;
  }

  // A marker that names another place to send requests is refused, in a
  // line that names this node's own setting; its indexes are bound to no
  // store and never fetched from.
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  std::filesystem::create_directories(rootB + "/indexes/evil/2024-01-02");
  std::filesystem::copy_file(rootB + "/indexes/sensorA/2024-01-02/rull.x.pcap.zip.uids",
                             rootB + "/indexes/evil/2024-01-02/rull.x.pcap.zip.uids");
  for (std::string m : {std::string("{\"implemenation\":\"local\",\"bucket\":\"/\",\"path\":\"evil\"}"),
                        std::string("{\"implemenation\":\"s3\",\"bucket\":\"b\",\"path\":\"evil\",\"endpoint\":\"http://169.254.169.254\"}")}) {
    storetest::WriteFile(rootB + "/sensors/evil.json", m);
    retrieval::OSFinder g(cfgB);
    ASSERT_TRUE(g.Refresh().ok());
    EXPECT_EQ(g.GetUIDSizeBytes("CUIDAA"), static_cast<int64_t>(24 + a.size()));  // sensorA only
    auto gs = g.GetFile("CUIDAA");
    ASSERT_TRUE(gs.ok());
    EXPECT_EQ(ReadStream(**gs), kHeader + a);
    auto ev = g.Lookup(rootB + "/indexes/evil/2024-01-02/rull.x.pcap.zip.uids");
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->ostore);
  }
  base::SetLogSink(nullptr);
  const std::string refusals[] = {"local store / is not this node's (" + bucket + ")",
                                  "implementation s3 is not this node's (local)"};
  for (const auto& r : refusals) {
    bool found = false;
    for (const auto& l : lines) {
      if (l.find("Failed to init objectstore {") != std::string::npos &&
          l.find("}: " + r + "\n") != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << r;
  }
  // A file named like a day among a sensor's days is passed by.
  storetest::WriteFile(rootB + "/indexes/sensorA/2024-01-03", "not a day directory");
  {
    retrieval::OSFinder g(cfgB);
    auto gr = g.Refresh();
    ASSERT_TRUE(gr.ok()) << gr.error().Message();
    EXPECT_EQ(g.GetUIDSizeBytes("CUIDAA"), static_cast<int64_t>(24 + a.size()));
  }
  // An index file that vanished is closed at the next refresh.
  std::filesystem::remove_all(rootB + "/indexes/evil");
  auto rr = f.Refresh();
  ASSERT_TRUE(rr.ok());
}

// Each record of an archive's index is checked against the archive before it
// counts: one that names no member the archive holds (its data descriptor
// is not where the record says, or gives other lengths) is left out of the
// size and the stream alike, and the UID's members in the other archives
// come whole. A UID found only in such records is an error, not 0.
TEST(OSFinder, RecordsThatTheirArchiveDoesNotHoldAreLeftOut) {
  indexer::RegisterStorage();
  TempDir td;
  std::string root = td / "A", bucket = td / "bucket";
  std::string day = root + "/2024-01-02";
  std::filesystem::create_directories(day);
  const std::string a = Pkt('a', 44) + Pkt('b', 60), b = Pkt('c', 30), only = Pkt('d', 20);
  WriteSegment(day, "rull.x.pcap", {{"CUIDAA", a}, {"CONLYX", only}});
  WriteSegment(day, "rull.y.pcap", {{"CUIDAA", b}});
  base::Configuration cfg;
  cfg.Root = root;
  cfg.Mountpoints = {root};
  cfg.OS = {"local", bucket, "", "sensorA", ""};
  Ship(cfg, 2);

  const std::string uids = root + "/indexes/sensorA/2024-01-02/rull.x.pcap.zip.uids";
  const std::string whole = storetest::ReadFile(uids);
  const int64_t archive =
      static_cast<int64_t>(std::filesystem::file_size(bucket + "/sensorA/2024-01-02/rull.x.pcap.zip"));
  struct Case {
    const char* name;
    std::function<void(indexer::ZIPIndexLocation&)> damage;
  };
  const std::vector<Case> cases = {
      {"Intact", [](indexer::ZIPIndexLocation&) {}},
      {"OffsetPastTheArchive",
       [&](indexer::ZIPIndexLocation& l) { l.Offset += static_cast<uint32_t>(archive); }},
      {"OffsetInsideButElsewhere", [](indexer::ZIPIndexLocation& l) { l.Offset -= 1; }},
      {"CompressedLengthOff", [](indexer::ZIPIndexLocation& l) { l.CompressedLength += 3; }},
      {"UncompressedLengthOff", [](indexer::ZIPIndexLocation& l) { l.UncompressedLength *= 1000; }},
  };
  cfg.Finder = "os";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = whole;
    for (size_t at = 0; at + indexer::kZIPIndexRecordSize <= d.size(); at += indexer::kZIPIndexRecordSize) {
      indexer::ZIPIndexLocation l;
      std::memcpy(l.UID.data(), d.data() + at, indexer::kUIDSize);
      auto le32 = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, d.data() + at + off, 4);
        return v;
      };
      l.Segment = 0;
      l.Offset = le32(34);
      l.CompressedLength = le32(38);
      l.UncompressedLength = le32(42);
      c.damage(l);
      indexer::EncodeZIPIndexRecord(l, reinterpret_cast<uint8_t*>(d.data() + at));
    }
    storetest::WriteFile(uids, d);
    auto f = retrieval::NewFinder(cfg);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Refresh().ok());
    const bool intact = std::string(c.name) == "Intact";
    const std::string want = kHeader + (intact ? a : "") + b;
    EXPECT_EQ((*f)->GetUIDSizeBytes("CUIDAA"), static_cast<int64_t>(want.size()));
    auto st = (*f)->GetFile("CUIDAA");
    ASSERT_TRUE(st.ok());
    std::string got;
    uint8_t buf[1000];
    base::IOResult r;
    do {
      r = (*st)->Read(base::MutableBytes(buf, sizeof buf));
      got.append(reinterpret_cast<char*>(buf), r.n);
    } while (r.ok());
    EXPECT_EQ(got, want);
    // A reader to the end learns that records were left out.
    EXPECT_EQ(r.err->Is(base::ErrorKind::EndOfStream), intact) << r.err->Message();
    auto lone = (*f)->GetUIDSize("CONLYX");
    if (intact) {
      EXPECT_EQ(*lone, static_cast<int64_t>(24 + only.size()));
    } else {
      ASSERT_FALSE(lone.ok());
      EXPECT_EQ(lone.error().Message(), "the index " + uids + " names members that its archive does not hold");
    }
  }
}

// The program's finder choice builds the object-store finders; the sensor's
// own uploads (marker and index copies below its root) are enough to serve.
TEST(NewFinder, ObjectStoreNamesBuildTheirFinders) {
  indexer::RegisterStorage();
  TempDir td;
  std::string root = td / "A", bucket = td / "bucket";
  std::string day = root + "/2024-01-02";
  std::filesystem::create_directories(day);
  std::string a = Pkt('a', 30) + Pkt('b', 50);
  WriteSegment(day, "rull.x.pcap", {{"CUIDAA", a}});

  base::Configuration cfg;
  cfg.Root = root;
  cfg.Mountpoints = {root};
  cfg.OS = {"local", bucket, "", "sensorA", ""};
  Ship(cfg, 1);

  cfg.Finder = "os";
  auto os = retrieval::NewFinder(cfg);
  ASSERT_TRUE(os.ok()) << os.error().Message();
  ASSERT_NE(dynamic_cast<retrieval::OSFinder*>(os->get()), nullptr);
  ASSERT_TRUE((*os)->MaybeRefresh().ok());
  EXPECT_EQ((*os)->GetUIDSizeBytes("CUIDAA"), static_cast<int64_t>(24 + a.size()));
  auto st = (*os)->GetFile("CUIDAA");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(ReadStream(**st), kHeader + a);

  cfg.Finder = "hybrid";
  auto hy = retrieval::NewFinder(cfg);
  ASSERT_TRUE(hy.ok()) << hy.error().Message();
  ASSERT_NE(dynamic_cast<retrieval::HybridFinder*>(hy->get()), nullptr);
  EXPECT_TRUE((*hy)->MaybeRefresh().ok());

  for (std::string bad : {"OS", "Hybrid", "o s", ""}) {
    cfg.Finder = bad;
    auto f = retrieval::NewFinder(cfg);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Message(), "Invalid Finder: " + bad);
  }
}

}  // namespace

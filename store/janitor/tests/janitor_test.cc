#include "janitor/janitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "index/binary.h"
#include "ingest/receiver.h"
#include "tests/config.h"
#include "tests/lifecycle.h"
#include "tests/sender.h"
#include "tests/tempdir.h"
#include "tier/archivenames.h"
#include "uidindex/uidindex.h"

namespace lifecycletest {

namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

base::Configuration Config(const std::string& root) {
  base::Configuration c = storetest::Defaults();
  c.Root = root;
  c.Mountpoints = {root};
  c.FlushInterval = seconds(30);
  return c;
}

// A file system of the given size and use, as the janitor sees it.
janitor::DiskUsageFunc FixedUsage(uint64_t total, double percent) {
  return [=](const std::string&) -> base::Result<janitor::DiskUsage> {
    return janitor::DiskUsage{total, static_cast<uint64_t>(static_cast<double>(total) * percent / 100), percent};
  };
}

// Three days of segments, four per day, 100 KB each, every file an hour old.
std::vector<std::string> ThreeDays(const std::string& root) {
  std::vector<std::string> segs;
  auto base = Clock::now() - hours(72);
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 4; ++i) {
      auto t = base + hours(24 * d) + minutes(10 * i);
      segs.push_back(WriteSegment(root, t, {"Cuid" + std::to_string(d) + "aaaa" + std::to_string(i)}, 100000));
    }
  }
  AgeTree(root, hours(1));
  return segs;
}

TEST(Janitor, WaterMarkArithmetic) {
  struct Case {
    int64_t percentMark, mbMark;
    double usedPercent;
    uint64_t total;
    int64_t stored;
    int64_t wantPercent, wantMb;
  } cases[] = {
      {90, 0, 93.5, 1000000000000ull, 0, 35000000000, 0},
      {90, 0, 90.0, 1000000000000ull, 0, 0, 0},  // exactly at the mark
      {90, 0, 50.0, 1000000000000ull, 0, 0, 0},
      {0, 10, 99.0, 1000000000000ull, 11 * 1048576 + 5, 0, 1048576 + 5},
      {0, 10, 99.0, 1000000000000ull, 9 * 1048576, 0, 0},
  };
  storetest::TempDir t;
  for (const auto& c : cases) {
    base::Configuration cfg = Config(t.path());
    cfg.DiskHighWaterMarkPercent = c.percentMark;
    cfg.DiskHighWaterMarkMegabytes = c.mbMark;
    janitor::Janitor j(cfg);
    janitor::DiskUsage u{c.total, 0, c.usedPercent};
    EXPECT_EQ(j.getExtraPercentageUsage(t.path(), u), c.wantPercent) << c.usedPercent;
    EXPECT_EQ(j.getExtraMbUsage(t.path(), c.stored), c.wantMb) << c.stored;
  }
}

TEST(Janitor, RemovesOldestSegmentsFirstDownToTheKeepFloor) {
  struct Case {
    const char* name;
    double percent;   // of a 10 MB file system
    int64_t keepMb;
    size_t wantLeft;  // segments left of 12
  } cases[] = {
      {"below the mark", 40, 0, 12},
      {"0.25 MB above", 52.5, 0, 9},   // 250000 bytes: three 100 KB segments with indexes
      {"floor holds", 80, 1, 11},      // 1 MiB floor of 1.2 MB stored: one segment above it
      {"floor above stored", 95, 5, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storetest::TempDir t;
    auto segs = ThreeDays(t.path());
    base::Configuration cfg = Config(t.path());
    cfg.DiskHighWaterMarkPercent = 50;
    cfg.DiskMaxPCAPKeepMegabytes = c.keepMb;
    janitor::Janitor j(cfg);
    j.SetDiskUsageFunc(FixedUsage(10000000, c.percent));
    int64_t before = SizeOf(t.path(), {".pcap", ".index", ".index.optimized"});
    janitor::Removal r = j.CleanupDisk(t.path());
    ASSERT_FALSE(r.err) << r.err->Message();
    auto left = Files(t.path(), ".pcap");
    ASSERT_EQ(left.size(), c.wantLeft);
    // What stays is the newest, with every index beside its segment.
    for (size_t i = 0; i < left.size(); ++i) {
      EXPECT_EQ(t.path() + "/" + left[i], segs[segs.size() - left.size() + i]);
      EXPECT_TRUE(storetest::Exists(t.path() + "/" + left[i] + ".index"));
    }
    EXPECT_EQ(Files(t.path(), ".index").size(), left.size());
    if (c.keepMb > 0) {
      EXPECT_GE(SizeOf(t.path(), {".pcap", ".index", ".index.optimized"}),
                std::min(before, c.keepMb * 1048576));
    }
  }
}

TEST(Janitor, NeverRemovesWhatTheWriterStillUses) {
  storetest::TempDir t;
  // The oldest segment is still open: its index carries the marker.
  std::unique_ptr<ingest::PacketWriter> open;
  std::string busy = WriteSegment(t.path(), Clock::now() - hours(5), {"Copenaaaa"}, 100000, false, &open);
  ASSERT_TRUE(storetest::Exists(busy + ".index.opened"));
  std::string old = WriteSegment(t.path(), Clock::now() - hours(4), {"Coldaaaaa"}, 100000);
  // This one's writer died: the marker it left holds nothing back.
  std::string crashed = WriteSegment(t.path(), Clock::now() - hours(6), {"Ccrashaaa"}, 100000);
  storetest::WriteFile(crashed + ".index.opened", "");
  AgeTree(t.path(), hours(1));
  // The newest was written just now.
  std::string young = WriteSegment(t.path(), Clock::now() - hours(3), {"Cyoungaaa"}, 100000);

  base::Configuration cfg = Config(t.path());
  cfg.DiskHighWaterMarkPercent = 50;  // far more to free than is stored
  janitor::Janitor j(cfg);
  j.SetDiskUsageFunc(FixedUsage(10000000, 99));
  ASSERT_TRUE(j.RunOnceMountpoint(t.path()).ok());
  j.RunOnce();
  EXPECT_TRUE(storetest::Exists(busy));
  EXPECT_TRUE(storetest::Exists(busy + ".index"));
  EXPECT_TRUE(storetest::Exists(busy + ".index.opened"));
  EXPECT_FALSE(storetest::Exists(busy + ".index.optimized"));
  EXPECT_FALSE(storetest::Exists(old));
  EXPECT_FALSE(storetest::Exists(crashed));
  EXPECT_FALSE(storetest::Exists(crashed + ".index.opened"));
  EXPECT_TRUE(storetest::Exists(young));
  EXPECT_TRUE(storetest::Exists(young + ".index"));
  ASSERT_TRUE(open->Close().ok());
}

// An index its writer still has open is neither sorted nor deleted, also
// once its marker was removed by hand: once the writer has finished it, it
// is sorted whole.
TEST(Janitor, AnIndexItsWriterHoldsIsKeptWhateverBecameOfItsMarker) {
  storetest::TempDir t;
  std::unique_ptr<ingest::PacketWriter> open;
  std::string busy = WriteSegment(t.path(), Clock::now() - hours(5), {"Copenaaaa"}, 100000, false, &open);
  std::string old = WriteSegment(t.path(), Clock::now() - hours(4), {"Coldaaaaa"}, 100000);
  ASSERT_EQ(::unlink((busy + ".index.opened").c_str()), 0);
  AgeTree(t.path(), hours(1));
  base::Configuration cfg = Config(t.path());
  cfg.DiskHighWaterMarkPercent = 50;
  janitor::Janitor j(cfg);
  j.SetDiskUsageFunc(FixedUsage(10000000, 99));
  ASSERT_TRUE(j.RunOnceMountpoint(t.path()).ok());
  EXPECT_FALSE(storetest::Exists(old));
  EXPECT_TRUE(storetest::Exists(busy));
  EXPECT_TRUE(storetest::Exists(busy + ".index"));
  EXPECT_FALSE(storetest::Exists(busy + ".index.optimized"));

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open->WritePacketData(*MakeRecord("Clateraaa", 500)).ok());
  ASSERT_TRUE(open->Close().ok());
  ASSERT_TRUE(j.CreateMissingIndexes(t.path()).ok());
  auto whole = indexer::SortedCopyHoldsAll(busy + ".index", busy + ".index.optimized");
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_TRUE(*whole);
}

// A sorted copy made from part of its index (while it was still being
// written, its marker gone) is sorted again and queued again; one that
// holds all of its index is left as it is.
TEST(Janitor, ASortedCopyThatHoldsLessThanItsIndexIsSortedAgain) {
  storetest::TempDir t;
  std::string seg = WriteSegment(t.path(), Clock::now() - hours(2), {"Cfirstaaa", "Csecondaa"}, 1000);
  const std::string index = seg + ".index", copy = index + ".optimized";
  const std::string all = storetest::ReadFile(index);
  ASSERT_EQ(all.size(), 2 * indexer::kRecordSize);
  storetest::WriteFile(index, all.substr(0, indexer::kRecordSize));
  ASSERT_TRUE((*indexer::GetReader(index))->Optimize(copy).ok());
  storetest::WriteFile(index, all);
  janitor::Janitor j(Config(t.path()));
  ASSERT_TRUE(j.CreateMissingIndexes(t.path()).ok());
  EXPECT_TRUE(*indexer::SortedCopyHoldsAll(index, copy));
  auto queued = j.queue().Get();
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].Data, copy);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(copy.c_str(), &before), 0);
  ASSERT_TRUE(j.CreateMissingIndexes(t.path()).ok());
  ASSERT_EQ(::stat(copy.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(j.queue().Get()->size(), 1u);
}

// Without disk pressure the index of a writer that died is sorted and
// queued like any finished one, once its marker is found unheld.
TEST(Janitor, SortsTheIndexOfAWriterThatDied) {
  storetest::TempDir t;
  std::string crashed = WriteSegment(t.path(), Clock::now() - hours(2), {"Ccrashaaa"}, 1000);
  storetest::WriteFile(crashed + ".index.opened", "");
  std::unique_ptr<ingest::PacketWriter> open;
  std::string busy = WriteSegment(t.path(), Clock::now() - hours(1), {"Copenaaaa"}, 1000, false, &open);
  janitor::Janitor j(Config(t.path()));
  ASSERT_TRUE(j.CreateMissingIndexes(t.path()).ok());
  EXPECT_FALSE(storetest::Exists(crashed + ".index.opened"));
  EXPECT_TRUE(storetest::Exists(crashed + ".index.optimized"));
  auto queued = j.queue().Get();
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].Data, crashed + ".index.optimized");
  EXPECT_TRUE(storetest::Exists(busy + ".index.opened"));
  EXPECT_FALSE(storetest::Exists(busy + ".index.optimized"));
  ASSERT_TRUE(open->Close().ok());
}

// The packet socket, notes and files named like days lie in the root beside
// the day directories; neither pass fails on them nor removes them.
TEST(Janitor, PassesByWhatIsNotADayDirectory) {
  storetest::TempDir t;
  std::string seg = WriteSegment(t.path(), Clock::now() - hours(2), {"Crootaaaa"}, 1000);
  storetest::RootClutter clutter(t.path());
  AgeTree(t.path(), hours(1));
  janitor::Janitor j(Config(t.path()));
  ASSERT_TRUE(j.CreateMissingIndexes(t.path()).ok());
  EXPECT_TRUE(storetest::Exists(seg + ".index.optimized"));
  janitor::Removal r = j.removeOrphanedDbAndIndexes(t.path());
  ASSERT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(r.files, 0);
  for (const char* name : {"skerry.sock", "README", "2024-01-09", "2024-01-10.tar"}) {
    EXPECT_TRUE(storetest::Exists(t / name)) << name;
  }
  ASSERT_TRUE(j.RunOnceMountpoint(t.path()).ok());
}

TEST(Janitor, YoungOrphansAndDirectoriesStay) {
  storetest::TempDir t;
  std::string day = t / "2024-01-02";
  fs::create_directories(day);
  std::string emptyDay = t / "2024-01-03";
  fs::create_directories(emptyDay);
  // The writer makes an index's marker before the index itself.
  storetest::WriteFile(day + "/rull.x_00.pcap", "seg");
  storetest::WriteFile(day + "/rull.x_00.pcap.index.opened", "");
  janitor::Janitor j(Config(t.path()));
  janitor::Removal r = j.removeOrphanedDbAndIndexes(t.path());
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(storetest::Exists(day + "/rull.x_00.pcap.index.opened"));
  EXPECT_TRUE(storetest::Exists(emptyDay));
  // Once old, both are orphans.
  AgeTree(t.path(), hours(1));
  r = j.removeOrphanedDbAndIndexes(t.path());
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(storetest::Exists(day + "/rull.x_00.pcap.index.opened"));
  EXPECT_FALSE(storetest::Exists(emptyDay));
  EXPECT_EQ(r.files, 1);
}

TEST(Janitor, OrphanPass) {
  storetest::TempDir t;
  std::string day = t / "2024-01-02";
  fs::create_directories(day + "/day.index.pdb");
  storetest::WriteFile(day + "/day.index.pdb/CURRENT", "12345");
  storetest::WriteFile(day + "/a.pcap", "s");
  storetest::WriteFile(day + "/a.pcap.index", "i");
  storetest::WriteFile(day + "/a.pcap.index.optimized", "o");
  storetest::WriteFile(day + "/gone.pcap.index", "ii");
  storetest::WriteFile(day + "/gone.pcap.index.optimized", "oo");
  storetest::WriteFile(day + "/a.pcap.index.optimized.tmp", "ttt");
  storetest::WriteFile(day + "/daily.index.optimized", "dddd");
  std::string onlyDb = t / "2024-01-01";
  fs::create_directories(onlyDb + "/day.index.pdb");
  storetest::WriteFile(onlyDb + "/day.index.pdb/LOG", "1234567");
  // A day left with its database and the damaged one set aside beside it.
  std::string onlyDbs = t / "2023-12-31";
  fs::create_directories(onlyDbs + "/day.index.pdb");
  fs::create_directories(onlyDbs + "/day.index.pdb.damaged");
  storetest::WriteFile(onlyDbs + "/day.index.pdb.damaged/CURRENT", "x");
  AgeTree(t.path(), hours(1));
  janitor::Janitor j(Config(t.path()));
  janitor::Removal r = j.removeOrphanedDbAndIndexes(t.path());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Files(t.path()), (std::vector<std::string>{"2024-01-02/a.pcap", "2024-01-02/a.pcap.index",
                                                        "2024-01-02/a.pcap.index.optimized",
                                                        "2024-01-02/day.index.pdb/CURRENT"}));
  EXPECT_EQ(r.files, 1 + 1 + 4);
  EXPECT_EQ(r.bytes, 7 + 2 + 2 + 3 + 4);
  EXPECT_FALSE(storetest::Exists(onlyDb));
  EXPECT_FALSE(storetest::Exists(onlyDbs));
}

// The local copies of uploaded archive indexes live below the root, also
// when the mount points are shards below it: the janitor looks for them
// there, for its not-uploaded counts and for the days it keeps.
TEST(Janitor, LocalArchiveIndexCopiesBelowTheRoot) {
  storetest::TempDir t;
  std::string mp = t / "DATA-1/skerrow";
  fs::create_directories(mp);
  std::string uploaded = WriteSegment(mp, Clock::now() - hours(50), {"Cupaaaaaa"}, 100000);
  std::string notUploaded = WriteSegment(mp, Clock::now() - hours(49), {"Cnotaaaaa"}, 100000);
  std::string dayName = fs::path(uploaded).parent_path().filename().string();
  std::string copy = tier::localUidFilePath(
      t.path(), tier::archiveKey("sensor", dayName, fs::path(uploaded).filename().string()));
  fs::create_directories(fs::path(copy).parent_path());
  storetest::WriteFile(copy, std::string(46, 'x'));
  // An older day holding nothing but its database, with a copy of its own.
  std::string oldDay = mp + "/2020-01-01";
  fs::create_directories(oldDay + "/day.index.pdb");
  std::string oldCopy = tier::localUidDayDir(t.path(), "sensor", "2020-01-01") + "/x.pcap.zip.uids";
  fs::create_directories(fs::path(oldCopy).parent_path());
  storetest::WriteFile(oldCopy, "u");
  AgeTree(t.path(), hours(1));

  base::Configuration cfg = Config(t.path());
  cfg.AutoShard = true;
  cfg.Mountpoints = {mp};
  cfg.OS.Bucket = "bucket";
  cfg.OS.Path = "sensor";
  cfg.DiskHighWaterMarkMegabytes = 0;
  cfg.DiskHighWaterMarkPercent = 50;
  janitor::Janitor j(cfg);
  j.SetDiskUsageFunc(FixedUsage(1000000000, 50.02));  // 200 KB above: both segments
  double count = Metrics().Get("pcaps_deleted_not_uploaded_count");
  double size = Metrics().Get("pcaps_deleted_not_uploaded_size");
  janitor::Removal r = j.CleanupDisk(mp);
  ASSERT_FALSE(r.err) << r.err->Message();
  EXPECT_FALSE(storetest::Exists(uploaded));
  EXPECT_FALSE(storetest::Exists(notUploaded));
  // Only the segment without a copy counts as lost (its index is left to
  // the orphan pass, once the amount was reached).
  EXPECT_EQ(Metrics().Get("pcaps_deleted_not_uploaded_count") - count, 1);
  EXPECT_EQ(Metrics().Get("pcaps_deleted_not_uploaded_size") - size, 100000 + 24 + 16);
  EXPECT_TRUE(storetest::Exists(oldDay));
  fs::remove(oldCopy);
  ASSERT_FALSE(j.removeOrphanedDbAndIndexes(mp).err);
  EXPECT_FALSE(storetest::Exists(oldDay));
}

TEST(Janitor, LegacyDataGoesFirst) {
  storetest::TempDir t;
  std::string mp = t / "DATA-1/skerrow";
  fs::create_directories(mp);
  WriteSegment(mp, Clock::now() - hours(50), {"Ckeepaaaa"}, 100000);
  fs::create_directories(t / "DATA-1/ulk/x");
  storetest::WriteFile(t / "DATA-1/ulk/x/a.pcpf", std::string(1000, 'p'));
  storetest::WriteFile(t / "DATA-1/ulk/x/a.pci1", std::string(1000, 'i'));
  storetest::WriteFile(t / "DATA-1/ulk/keep.txt", "k");
  fs::create_directories(t / "DATA-1/pcapfile-1");
  storetest::WriteFile(t / "DATA-1/pcapfile-1/db", std::string(500, 'd'));
  AgeTree(t.path(), hours(1));
  base::Configuration cfg = Config(t.path());
  cfg.Mountpoints = {mp};
  cfg.DiskHighWaterMarkPercent = 50;
  janitor::Janitor j(cfg);
  j.SetDiskUsageFunc(FixedUsage(1000000000, 50.00023));  // 2300 bytes above
  janitor::Removal r = j.CleanupDisk(mp);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Files(t / "DATA-1/ulk"), (std::vector<std::string>{"keep.txt"}));
  EXPECT_FALSE(storetest::Exists(t / "DATA-1/pcapfile-1"));
  EXPECT_EQ(Files(mp, ".pcap").size(), 1u);
  EXPECT_EQ(r.files, 3);
  EXPECT_EQ(r.bytes, 2500);
}

// A finished index becomes its sorted copy and reaches the day's UID
// database through the notification queue; so do an hour-old one and one
// written now.
TEST(Janitor, OptimisedIndexesReachTheUIDDatabase) {
  storetest::TempDir t;
  std::string old = WriteSegment(t.path(), Clock::now() - hours(1), {"ChourAgo1", "Cshared01"}, 300);
  std::string now = WriteSegment(t.path(), Clock::now(), {"CnowNow01", "Cshared01"}, 300);
  base::Configuration cfg = Config(t.path());
  janitor::Janitor j(cfg);
  ASSERT_TRUE(j.RunOnceMountpoint(t.path()).ok());
  EXPECT_TRUE(storetest::Exists(old + ".index.optimized"));
  EXPECT_TRUE(storetest::Exists(now + ".index.optimized"));
  // A second cycle optimises nothing again.
  ASSERT_TRUE(j.RunOnceMountpoint(t.path()).ok());

  notifier::Notifier queue(t / "notifier/optimized", base::Log());
  auto items = queue.Get();
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 2u);
  for (const auto& item : *items) {
    std::string day = fs::path(item.Data).parent_path().string();
    auto db = uidindex::New(day + "/day.index.pdb", cfg.UIDStore);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    ASSERT_TRUE((*db)->IndexIndex(item.Data).ok());
    ASSERT_TRUE((*db)->Close().ok());
    ASSERT_TRUE(queue.Remove(item).ok());
  }
  struct Want {
    std::string segment, uid;
  } wants[] = {{old, "ChourAgo1"}, {now, "CnowNow01"}, {old, "Cshared01"}, {now, "Cshared01"}};
  for (const auto& w : wants) {
    auto db = uidindex::New(fs::path(w.segment).parent_path().string() + "/day.index.pdb", cfg.UIDStore);
    ASSERT_TRUE(db.ok());
    auto docs = (*db)->Lookup(w.uid);
    ASSERT_TRUE(docs.ok());
    std::string base = fs::path(w.segment).filename().string() + ".index.optimized";
    EXPECT_NE(std::find(docs->begin(), docs->end(), base), docs->end()) << w.uid;
  }
}

TEST(DiskMetrics, GaugesPerMountPoint) {
  storetest::TempDir t;
  WriteSegment(t.path(), Clock::now() - hours(2), {"Csmallaaa"}, 1000);
  fs::create_directories(t / "indexes/sensor");
  storetest::WriteFile(t / "indexes/sensor/x.zip.uids", std::string(2 * 1048576, 'u'));
  janitor::StoredInfo info = janitor::GetStoredInfo(t.path(), base::Log());
  EXPECT_EQ(info.PcapBytes, 24 + 16 + 1000);
  EXPECT_EQ(info.IndexBytes, 40);
  EXPECT_EQ(info.AllBytes, 24 + 16 + 1000 + 40 + 2 * 1048576);
  janitor::SendDiskMetrics(t.path(), {5 * 1048576 + 3, 3 * 1048576, 60}, info);
  auto key = [&](const char* name, const char* type) {
    metric::Labels l = {{"disk_mountpoint", t.path()}};
    if (type) l["file_type"] = type;
    return RecordingCollector::Key(name, l);
  };
  EXPECT_EQ(Metrics().Get(key("disk_total_mb", nullptr)), 5);
  EXPECT_EQ(Metrics().Get(key("disk_usage_mb", nullptr)), 3);
  EXPECT_EQ(Metrics().Get(key("stored_files_size_mb", "all")), 2);
  // Less than 1 MiB of segments: no times either.
  EXPECT_EQ(Metrics().Get(key("stored_files_size_mb", "pcap")), 0);
  EXPECT_TRUE(Metrics().Has(key("oldest_file_time", "pcap")));
  EXPECT_EQ(Metrics().Get(key("oldest_file_time", "pcap")), 0);
}

// A real small file system filled through the receiver past its mark.
TEST(Janitor, KeepsARealSmallFileSystemUnderItsMark) {
  storetest::TempDir t;
  std::string mnt = t / "fs";
  storetest::TmpfsMount disk(mnt, "size=64m");
  if (!disk.Ok()) GTEST_SKIP() << disk.Why();
  std::string root = mnt + "/data";
  base::Configuration cfg = Config(root);
  cfg.PKTBind = t / "sock";
  cfg.PKTSocketMode = 0600;
  cfg.Segments.MaxSizeBytes = 2 * 1048576;
  cfg.RetrievalSla = minutes(1);
  indexer::RegisterStorage();
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Status result;
    uint64_t w0 = ingest::Stats().written.load();
    std::thread recv([&, c = ctx] { result = ingest::StartPacketReceiver(c, cfg); });
    int fd = storetest::Connect(cfg.PKTBind);
    ASSERT_GE(fd, 0);
    std::string payload(60000, 'z');
    // About 45 MB of 64: past a 50 % mark.
    for (int i = 0; i < 750; ++i) {
      storetest::CapturedPacket p{1700000000u + static_cast<uint32_t>(i), 0, 60000, payload};
      ASSERT_TRUE(base::SendAll(fd, storetest::FramePackets("Cfill" + std::to_string(i % 7) + "xyz", {p})));
    }
    ::close(fd);
    auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (ingest::Stats().written.load() < w0 + 750 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cancel();
    recv.join();
    ASSERT_TRUE(result.ok());
  }
  auto before = Files(root, ".pcap");
  ASSERT_GT(before.size(), 15u);
  auto usage = janitor::GetDiskUsage(root);
  ASSERT_TRUE(usage.ok());
  ASSERT_GT(usage->UsedPercent, 60);
  cfg.DiskHighWaterMarkPercent = 50;
  cfg.DiskMaxPCAPKeepMegabytes = 20;
  janitor::Janitor j(cfg);
  j.SetMinimumAge(seconds(0));
  j.RunOnce();
  auto after = Files(root, ".pcap");
  ASSERT_LT(after.size(), before.size());
  // The oldest went, every newer one stayed, each with its index.
  EXPECT_TRUE(std::equal(after.begin(), after.end(), before.end() - static_cast<long>(after.size())));
  for (const auto& s : after) EXPECT_TRUE(storetest::Exists(root + "/" + s + ".index.optimized")) << s;
  usage = janitor::GetDiskUsage(root);
  EXPECT_LE(usage->UsedPercent, 50.5);
  // The floor: with a keep of 40 MB no segment goes at all.
  cfg.DiskHighWaterMarkPercent = 10;
  cfg.DiskMaxPCAPKeepMegabytes = 40;
  janitor::Janitor floor(cfg);
  floor.SetMinimumAge(seconds(0));
  floor.RunOnce();
  EXPECT_EQ(Files(root, ".pcap"), after);
}

}  // namespace
}  // namespace lifecycletest

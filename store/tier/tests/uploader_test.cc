/*
 * Builds small finished segments in a temporary root, runs the uploader against a bucket that is a
 * local directory, and checks the count it returns and the files on both sides. A shipped segment
 * shows up three times: the archive and its .uids index in the bucket, and a copy of the index
 * below the root. What an uploader remembers lives in the object, so a test makes a fresh one
 * where it wants the decision taken from the disk or the bucket instead. The marker's encoding and
 * the time format are checked without any store.
 */
#include "tier/uploader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "base/timefmt.h"
#include "index/index.h"
#include "index/registerstorage.h"
#include "tests/sender.h"
#include "tests/tempdir.h"
#include "tier/archive.h"
#include "vfs/pcapformat.h"

namespace {

using storetest::TempDir;

// A finished segment: data, index and the sorted index's presence.
void FinishedSegment(const std::string& path, bool optimized = true) {
  std::string rec = storetest::PCAPRecord({0, 0, 0, std::string(20, 'x')});
  // The writer is looked up by name, so the tests call RegisterStorage before they build segments.
  // A failed ASSERT here ends this helper alone, not the test that called it.
  auto w = indexer::Get("binary")->GetWriter(path + ".index");
  ASSERT_TRUE(w.ok());
  // Offset 24 is the length of the pcap global header, which the write below puts in front of the
  // record.
  ASSERT_TRUE((*w)->AddUID("CUID0001", indexer::Location{path, 24, static_cast<int64_t>(rec.size())}).ok());
  ASSERT_TRUE((*w)->Close().ok());
  storetest::WriteFile(path, vfs::PCAPGlobalHeader() + rec);
  // isActive asks whether the file exists and not what it holds, so an empty one is enough.
  // Without it the uploader passes the segment over.
  if (optimized) storetest::WriteFile(path + ".index.optimized", "");
}

// Mountpoints is filled too, but mounts() reads it only with AutoShard on; otherwise the walk
// starts at Root.
base::Configuration Cfg(const std::string& root, const std::string& bucket, const std::string& path) {
  base::Configuration c;
  c.Root = root;
  c.OS = {"local", bucket, "", path, ""};
  c.Mountpoints = {root};
  return c;
}

TEST(Marker, Encoding) {
  // The values stand in field order: implementation, bucket, region, path, last upload, endpoint.
  tier::Marker m{"local", "/b<&>", "", "a/b", "2024-01-02T03:04:05.5Z", ""};
  EXPECT_EQ(tier::EncodeMarker(m),
            "{\"implemenation\":\"local\",\"bucket\":\"/b\\u003c\\u0026\\u003e\",\"region\":\"\","
            "\"path\":\"a/b\",\"last_upload\":\"2024-01-02T03:04:05.5Z\",\"endpoint\":\"\"}");
  auto d = tier::DecodeMarker(tier::EncodeMarker(m));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Bucket, "/b<&>");
  EXPECT_EQ(d->Path, "a/b");
  // A marker that cannot be taken says why in the store's words.
  for (auto [json, why] : {std::pair{"{not json", "sensor marker is not a JSON object"},
                           std::pair{"[\"path\"]", "sensor marker is not a JSON object"},
                           std::pair{"{\"path\":7}", "sensor marker field path holds a number, not a string"}}) {
    // Text that does not parse and valid JSON of another shape give the same message; a field of
    // the wrong type is named together with the type found.
    auto bad = tier::DecodeMarker(json);
    ASSERT_FALSE(bad.ok()) << json;
    EXPECT_EQ(bad.error().Message(), why) << json;
    EXPECT_TRUE(bad.error().Is(base::ErrorKind::InvalidArgument)) << json;
  }
  EXPECT_EQ(tier::MarkerKey("sensor"), "sensors/sensor.json");
  // The slash becomes an underscore, which keeps the key one level below sensors/ as
  // CheckMarkerKey demands.
  EXPECT_EQ(tier::MarkerKey("a/b"), "sensors/a_b.json");
  EXPECT_EQ(tier::MarkerKey(""), "sensors/.json");
  using namespace std::chrono;
  sys_seconds t = sys_days{year{2024} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(tier::FormatRFC3339Nano(t), "2024-01-02T03:04:05Z");
  // 120 ms are 120000000 ns; the trailing zeros go and .12 stays. The 7 ns below keep their eight
  // leading zeros, since those carry the value.
  EXPECT_EQ(tier::FormatRFC3339Nano(t + milliseconds{120}), "2024-01-02T03:04:05.12Z");
  EXPECT_EQ(tier::FormatRFC3339Nano(t + nanoseconds{7}), "2024-01-02T03:04:05.000000007Z");
}

TEST(Uploader, UploadsFinishedSegmentsOnce) {
  indexer::RegisterStorage();
  TempDir td;
  std::string root = td / "data";
  std::filesystem::create_directories(root + "/2024-01-02");
  FinishedSegment(root + "/2024-01-02/rull.a_00.pcap");
  FinishedSegment(root + "/2024-01-02/rull.b_00.pcap", /*optimized=*/false);
  // The trailing slash is deliberate: NewUploader cleans the root before any path is built from
  // it.
  auto u = tier::ZIPUploader::NewUploader(Cfg(root + "/", td / "bucket", "sensor"));
  ASSERT_TRUE(u.ok());
  // Called by hand, because UploadAll ships segments and leaves the marker alone.
  ASSERT_TRUE((*u)->UploadAndCacheMarker().ok());
  tier::Count c = (*u)->UploadAll(base::Context::Background());
  ASSERT_FALSE(c.err) << c.err->Message();
  // Two segments lie there, but the second has no sorted index yet and counts as active.
  EXPECT_EQ(c.n, 1);
  EXPECT_TRUE(storetest::Exists(td / "bucket/sensor/2024-01-02/rull.a_00.pcap.zip"));
  EXPECT_TRUE(storetest::Exists(td / "bucket/sensor/2024-01-02/rull.a_00.pcap.zip.uids"));
  EXPECT_TRUE(storetest::Exists(root + "/indexes/sensor/2024-01-02/rull.a_00.pcap.zip.uids"));
  EXPECT_FALSE(storetest::Exists(td / "bucket/sensor/2024-01-02/rull.b_00.pcap.zip"));
  std::string marker = storetest::ReadFile(root + "/sensors/sensor.json");
  // Both copies are written from one encoded string, so even last_upload agrees.
  EXPECT_EQ(marker, storetest::ReadFile(td / "bucket/sensors/sensor.json"));
  auto m = tier::DecodeMarker(marker);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Bucket, td / "bucket");
  // Once the sorted index exists, the other segment follows; the first is
  // not shipped again, nor its S2 twin of the same base name.
  storetest::WriteFile(root + "/2024-01-02/rull.b_00.pcap.index.optimized", "");
  // Both names lead to the key sensor/2024-01-02/rull.a_00.pcap.zip, which is already recorded.
  // The twin is passed over before it is opened, so its content does not matter.
  FinishedSegment(root + "/2024-01-02/rull.a_00.pcap.s2");
  c = (*u)->UploadAll(base::Context::Background());
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.n, 1);
  // A fresh uploader learns "uploaded" from the local copies.
  auto u2 = tier::ZIPUploader::NewUploader(Cfg(root, td / "bucket", "sensor"));
  ASSERT_TRUE(u2.ok());
  c = (*u2)->UploadAll(base::Context::Background());
  EXPECT_EQ(c.n, 0);
  // Archive present remotely, local copy gone: not shipped again.
  std::filesystem::remove(root + "/indexes/sensor/2024-01-02/rull.a_00.pcap.zip.uids");
  auto u3 = tier::ZIPUploader::NewUploader(Cfg(root, td / "bucket", "sensor"));
  // The listing shows both the archive and its index, which is enough to skip the segment; the
  // missing local copy is not restored, as checked below.
  c = (*u3)->UploadAll(base::Context::Background());
  EXPECT_EQ(c.n, 0);
  EXPECT_FALSE(storetest::Exists(root + "/indexes/sensor/2024-01-02/rull.a_00.pcap.zip.uids"));
  // The archive arrived but its index did not (the conversion was cut short
  // between the two uploads): shipped again, and served from then on.
  std::filesystem::remove(td / "bucket/sensor/2024-01-02/rull.a_00.pcap.zip.uids");
  // A new uploader is needed here: u3 still holds the listing it read while the index was there.
  auto u4 = tier::ZIPUploader::NewUploader(Cfg(root, td / "bucket", "sensor"));
  c = (*u4)->UploadAll(base::Context::Background());
  ASSERT_FALSE(c.err);
  // One and not two: the other segment still has its local copy.
  EXPECT_EQ(c.n, 1);
  EXPECT_TRUE(storetest::Exists(td / "bucket/sensor/2024-01-02/rull.a_00.pcap.zip.uids"));
  EXPECT_TRUE(storetest::Exists(root + "/indexes/sensor/2024-01-02/rull.a_00.pcap.zip.uids"));
}

// store/README.md's layout keeps the packet socket in the root: the walks over
// the root take the day directories and pass everything else by.
TEST(Uploader, TakesOnlyDayDirectoriesFromTheRoot) {
  indexer::RegisterStorage();
  TempDir td;
  std::string root = td / "data";
  std::filesystem::create_directories(root + "/2024-01-02");
  FinishedSegment(root + "/2024-01-02/rull.a_00.pcap");
  storetest::RootClutter clutter(root);
  std::string today = base::FormatUTC("%Y-%m-%d", std::chrono::system_clock::now());
  // The name passes as a day, so the file type has to decide: UploadAll lists subdirectories only,
  // and UploadRecent asks isDir before it calls UploadDir.
  storetest::WriteFile(root + "/" + today, "a file where today's directory would be");
  auto u = tier::ZIPUploader::NewUploader(Cfg(root, td / "bucket", "sensor"));
  ASSERT_TRUE(u.ok());
  tier::Count c = (*u)->UploadAll(base::Context::Background());
  ASSERT_FALSE(c.err) << c.err->Message();
  EXPECT_EQ(c.n, 1);
  EXPECT_TRUE(storetest::Exists(td / "bucket/sensor/2024-01-02/rull.a_00.pcap.zip.uids"));
  EXPECT_FALSE(storetest::Exists(td / "bucket/sensor/2024-01-09"));
  c = (*u)->UploadRecent(base::Context::Background());
  ASSERT_FALSE(c.err) << c.err->Message();
  EXPECT_EQ(c.n, 0);
}

TEST(Uploader, AutoshardWalksEveryMountPointAndKeepsCopiesBelowRoot) {
  indexer::RegisterStorage();
  TempDir td;
  std::string root = td / "root";
  for (std::string m : {"DATA-1", "DATA-2"}) {
    std::filesystem::create_directories(root + "/" + m + "/skerrow/2024-01-02");
    // The file names differ by mount because both days map to one remote directory; equal names
    // would make equal keys, and the second segment would count as uploaded.
    FinishedSegment(root + "/" + m + "/skerrow/2024-01-02/rull." + m + ".pcap");
  }
  base::Configuration cfg = Cfg(root, td / "bucket", "sensor");
  cfg.AutoShard = true;
  // A mount point is the directory right above the day directories, so it includes the skerrow
  // level.
  cfg.Mountpoints = {root + "/DATA-1/skerrow", root + "/DATA-2/skerrow"};
  auto u = tier::ZIPUploader::NewUploader(cfg);
  ASSERT_TRUE(u.ok());
  tier::Count c = (*u)->UploadAll(base::Context::Background());
  ASSERT_FALSE(c.err) << c.err->Message();
  EXPECT_EQ(c.n, 2);
  for (std::string m : {"DATA-1", "DATA-2"}) {
    EXPECT_TRUE(storetest::Exists(td / ("bucket/sensor/2024-01-02/rull." + m + ".pcap.zip"))) << m;
    EXPECT_TRUE(storetest::Exists(root + "/indexes/sensor/2024-01-02/rull." + m + ".pcap.zip.uids")) << m;
  }
}

// The day in a key is the day directory's own name, however the root is
// spelt, so that the finders, sync and the janitor find the archives.
TEST(Uploader, DayInTheKeyWhateverTheRootsSpelling) {
  indexer::RegisterStorage();
  TempDir td;
  // In the first case the working directory is the root itself and the root is given as a dot, so
  // the day cannot be found by cutting the root off the front of a path.
  struct Case {
    std::string cwd, root, dir;  // dir: where the root is, relative to td
  } cases[] = {
      {"dot", ".", "dot"},
      {"", "./x", "x"},
      {"", "y/", "y"},
      {"", td / "abs", "abs"},
      {"", td / "abs2/", "abs2"},
  };
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    std::string data = td / c.dir;
    std::filesystem::create_directories(data + "/2024-01-02");
    FinishedSegment(data + "/2024-01-02/rull.a_00.pcap");
    // One bucket for each case: the key is the same throughout, so in a shared bucket the archive
    // of the first case would make the later ones count 0.
    std::string bucket = td / ("bucket-" + c.dir);
    // A relative root is resolved when files are opened, so the directory stays changed from
    // NewUploader through UploadAll.
    ASSERT_EQ(::chdir((td / c.cwd).c_str()), 0);
    auto u = tier::ZIPUploader::NewUploader(Cfg(c.root, bucket, "sensorR"));
    ASSERT_TRUE(u.ok());
    tier::Count n = (*u)->UploadAll(base::Context::Background());
    ASSERT_EQ(::chdir(here), 0);
    ASSERT_FALSE(n.err) << n.err->Message();
    EXPECT_EQ(n.n, 1);
    EXPECT_TRUE(storetest::Exists(bucket + "/sensorR/2024-01-02/rull.a_00.pcap.zip"));
    EXPECT_TRUE(storetest::Exists(bucket + "/sensorR/2024-01-02/rull.a_00.pcap.zip.uids"));
    EXPECT_TRUE(storetest::Exists(data + "/indexes/sensorR/2024-01-02/rull.a_00.pcap.zip.uids"));
  }
}

TEST(Uploader, BadImplementationFailsTheStart) {
  // The same settings with a known implementation start without trouble, so the failure below
  // comes from the name alone.
  auto u = tier::ZIPUploader::NewUploader(Cfg("/tmp", "/tmp/b", "s"));
  ASSERT_TRUE(u.ok());
  base::Configuration c = Cfg("/tmp", "b", "s");
  c.OS.Implementation = "S3";
  // The store is built inside NewUploader, so an unknown name fails here and not at the first
  // upload.
  auto bad = tier::ZIPUploader::NewUploader(c);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "objectstore: Invalid ObjectStore: S3");
}

}  // namespace

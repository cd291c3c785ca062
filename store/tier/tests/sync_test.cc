/*
 * Runs the sync side against buckets kept in temporary directories and checks what lands below a
 * node's root: sensor markers under sensors/ and .uids indexes under indexes/. Two stores derive
 * from the local one and bend a single call each, the listing or the read, and reach the Syncer
 * through its constructor like a plain store. No state is shared between tests. Several checks pin
 * exact error texts and log lines, so a change of wording in the sync code shows up here.
 */
#include "tier/sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/dirlist.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "objectstore/localfs.h"
#include "tests/tempdir.h"

namespace {

using storetest::TempDir;

// A bucket whose listings also carry keys a hostile peer could plant.
class HostileStore : public objectstore::Local {
 public:
  using Local::Local;
  base::Result<std::vector<std::string>> ReadDir(const base::Context& ctx,
                                                 const std::string& prefix) const override {
    auto keys = Local::ReadDir(ctx, prefix);
    // A failed listing holds no vector to append to, so it is passed on before the pushes below.
    if (!keys.ok()) return keys;
    if (prefix == "sensors") {
      // Joined to the root as it stands, this key would become indexes/evil.json; the next has one
      // level too many and the last lacks the slash after sensors. They end in .json, so the
      // extension alone does not rule them out.
      keys->push_back("sensors/../indexes/evil.json");
      keys->push_back("sensors/sub/x.json");
      keys->push_back("sensorsX.json");
    } else {
      // Taken below nodeB/indexes, the first climbs two levels to the temporary directory itself.
      // The third gets there from the listed prefix: with s1, three steps up lead from indexes/s1
      // through indexes and nodeB to the directory above.
      keys->push_back("../../outside.uids");
      keys->push_back("/abs/x.uids");
      keys->push_back(prefix + "/../../../outside2.uids");
    }
    return keys;
  }
};

TEST(Sync, PullsMarkersAndIndexesAndRefusesTraversal) {
  TempDir td;
  std::string bucket = td / "bucket";
  auto w = [&](const std::string& k, const std::string& v) {
    std::filesystem::create_directories(std::filesystem::path(bucket + "/" + k).parent_path());
    storetest::WriteFile(bucket + "/" + k, v);
  };
  // The key is spelt implemenation because DecodeMarker looks for that spelling; under another it
  // would be ignored and the field left empty.
  w("sensors/s1.json", "{\"implemenation\":\"local\",\"bucket\":\"" + bucket + "\",\"path\":\"s1\"}");
  w("sensors/broken.json", "{not json");
  w("s1/2024-01-02/a.pcap.zip", "archive");
  // The lengths matter further down: 46 bytes now against 92 after the object is replaced tell the
  // first copy from a second one.
  w("s1/2024-01-02/a.pcap.zip.uids", std::string(46, 'u'));
  w("s1/2024-01-03/b.pcap.zip.uids", std::string(46, 'v'));

  base::Configuration cfg;
  cfg.Root = td / "nodeB";
  cfg.OS = {"local", bucket, "", "", ""};
  cfg.SyncFull = true;
  tier::Syncer s(cfg, std::make_shared<HostileStore>(bucket));
  // The unreadable marker and the planted keys must not fail the pass as a whole.
  ASSERT_TRUE(s.Sync().ok());
  EXPECT_EQ(s.fetchList(), std::vector<std::string>{"s1"});
  EXPECT_EQ(storetest::ReadFile(cfg.Root + "/indexes/s1/2024-01-02/a.pcap.zip.uids"), std::string(46, 'u'));
  EXPECT_TRUE(storetest::Exists(cfg.Root + "/indexes/s1/2024-01-03/b.pcap.zip.uids"));
  EXPECT_FALSE(storetest::Exists(cfg.Root + "/indexes/s1/2024-01-02/a.pcap.zip"));
  EXPECT_TRUE(storetest::Exists(cfg.Root + "/sensors/s1.json"));
  EXPECT_FALSE(storetest::Exists(cfg.Root + "/sensors/broken.json"));
  EXPECT_FALSE(storetest::Exists(cfg.Root + "/indexes/evil.json"));
  EXPECT_FALSE(storetest::Exists(td / "outside.uids"));
  EXPECT_FALSE(storetest::Exists(td / "outside2.uids"));
  // A present copy is never fetched again.
  w("s1/2024-01-02/a.pcap.zip.uids", std::string(92, 'n'));
  // The bucket now holds 92 bytes under this key, so a local size of 46 proves that the existing
  // file was kept.
  ASSERT_TRUE(s.MaybeDownload({"s1/2024-01-02/a.pcap.zip.uids"}).ok());
  EXPECT_EQ(storetest::ReadFile(cfg.Root + "/indexes/s1/2024-01-02/a.pcap.zip.uids").size(), 46u);
  // No temporary file stays behind.
  auto names = base::ListDirSorted(cfg.Root + "/indexes/s1/2024-01-02");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"a.pcap.zip.uids"});
}

// Fails every read part-way, like a connection that drops.
class DroppingStore : public objectstore::Local {
 public:
  using Local::Local;
  // Ignores the key and does not look at the disk, so no object has to exist for this store to be
  // read.
  base::Result<std::unique_ptr<base::ReadCloser>> Read(const base::Context&,
                                                       const std::string&) const override {
    class R : public base::ReadCloser {
     public:
      // The first call delivers one byte and the second fails, so the copy breaks after data has
      // already arrived. The buffer must hold at least one byte.
      base::IOResult Read(base::MutableBytes b) override {
        if (sent_) return {0, base::Error("connection reset by peer")};
        sent_ = true;
        b[0] = 'x';
        return {1, std::nullopt};
      }
      base::Status Close() override { return base::Ok(); }

     private:
      bool sent_ = false;
    };
    return std::unique_ptr<base::ReadCloser>(new R);
  }
};

TEST(Sync, BrokenDownloadIsFetchedAgain) {
  TempDir td;
  base::Configuration cfg;
  cfg.Root = td / "node";
  std::string local = cfg.Root + "/indexes/s/2024-01-02/a.pcap.zip.uids";
  tier::Syncer bad(cfg, std::make_shared<DroppingStore>(td / "bucket"));
  base::Status st = bad.MaybeDownload({"s/2024-01-02/a.pcap.zip.uids"});
  ASSERT_FALSE(st.ok());
  // The text is built from the outside in: the summary for one failed index, its key, the copy
  // step and the reader's own error.
  EXPECT_EQ(st.error().Message(),
            "an index could not be copied: s/2024-01-02/a.pcap.zip.uids: Copy: connection reset by peer");
  // A partial file left under the final name would count as present, and MaybeDownload would not
  // replace it.
  EXPECT_FALSE(storetest::Exists(local));
  std::filesystem::create_directories(td / "bucket/s/2024-01-02");
  storetest::WriteFile(td / "bucket/s/2024-01-02/a.pcap.zip.uids", "whole");
  // Same root, but a store that works: the retry needs nothing cleared by hand.
  tier::Syncer good(cfg, std::make_shared<objectstore::Local>(td / "bucket"));
  ASSERT_TRUE(good.MaybeDownload({"s/2024-01-02/a.pcap.zip.uids"}).ok());
  EXPECT_EQ(storetest::ReadFile(local), "whole");
}

// Objects a sensor's listing names that are no index, in name order before
// a good one: those that can be read are copied as they are (the finders
// judge them), the one that cannot be read (a directory) is skipped with a
// line naming it, and the good one after it is copied, in a full pass and
// in a pass over the last two days alike.
TEST(Sync, AnUnreadableIndexIsSkippedAndTheOnesAfterItCopied) {
  TempDir td;
  const std::string bucket = td / "bucket";
  const std::string good(46 * 3, 'G');
  // Read once, so that the paths and the expected messages name the same day.
  const std::string today = base::FormatUTC("%Y-%m-%d", std::chrono::system_clock::now());
  // The text <dir> is a mark for the loops below and not file content: it stands for a directory
  // at the object's path.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"a-garbage.pcap.zip.uids", "\x01\x02garbage"},
      {"b-cut.pcap.zip.uids", good.substr(0, 50)},
      {"c-other.pcap.zip.uids", good},
      {"d-empty.pcap.zip.uids", ""},
      {"e-dir.pcap.zip.uids", "<dir>"},
      {"f-good.pcap.zip.uids", good},
  };
  // The full pass covers both days and the quick pass today alone; the counts at the end rest on
  // that difference.
  for (const std::string& day : {std::string("2024-01-02"), today}) {
    std::filesystem::create_directories(bucket + "/evil/" + day);
    for (const auto& [name, bytes] : objects) {
      std::string p = bucket + "/evil/" + day + "/" + name;
      if (bytes == "<dir>") {
        std::filesystem::create_directories(p + "/inside");
      } else {
        storetest::WriteFile(p, bytes);
      }
    }
  }
  std::filesystem::create_directories(bucket + "/sensors");
  storetest::WriteFile(bucket + "/sensors/evil.json",
                       "{\"implemenation\":\"local\",\"bucket\":\"" + bucket + "\",\"path\":\"evil\"}");
  base::Configuration cfg;
  cfg.Root = td / "central";
  cfg.OS = {"local", bucket, "", "", ""};
  cfg.SyncFull = true;
  tier::Syncer s(cfg, std::make_shared<objectstore::Local>(bucket));
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  base::Status full = s.Sync();
  ASSERT_TRUE(s.Discover().ok());
  base::Status quick = s.QuickSyncSensor("evil");
  base::SetLogSink(nullptr);
  // The full pass reports success and leaves the sensor's failure to the log, while the quick pass
  // for one sensor returns it.
  ASSERT_TRUE(full.ok()) << full.error().Message();
  ASSERT_FALSE(quick.ok());
  // One failure gives the singular wording; the full pass meets two and logs the plural form
  // checked at the end.
  EXPECT_EQ(quick.error().Message(),
            "an index could not be copied: evil/" + today + "/e-dir.pcap.zip.uids: Copy: read " + bucket + "/evil/" +
                today + "/e-dir.pcap.zip.uids: Is a directory");
  for (const std::string& day : {std::string("2024-01-02"), today}) {
    const std::string dir = cfg.Root + "/indexes/evil/" + day;
    for (const auto& [name, bytes] : objects) {
      if (bytes == "<dir>") {
        EXPECT_FALSE(storetest::Exists(dir + "/" + name)) << day << " " << name;
      } else {
        EXPECT_EQ(storetest::ReadFile(dir + "/" + name), bytes) << day << " " << name;
      }
    }
    auto names = base::ListDirSorted(dir);
    ASSERT_TRUE(names.ok());
    // Six objects less the directory make five files.
    EXPECT_EQ(names->size(), objects.size() - 1) << "a temporary file was left in " << dir;
    const std::string skipped = "Skipping object: evil/" + day + "/e-dir.pcap.zip.uids: Copy: read ";
    int said = 0;
    for (const auto& l : lines) said += l.find(skipped) != std::string::npos;
    // Each pass tries it again: the full one both days, the quick one today.
    EXPECT_EQ(said, day == today ? 2 : 1) << day;
  }
  // This summary comes from the full pass: one unreadable object on each of two days gives the 2,
  // and the older day is named first.
  int failedSensor = 0;
  for (const auto& l : lines) {
    failedSensor += l.find("Failed to sync sensor: evil: 2 indexes could not be copied, the first "
                           "evil/2024-01-02/e-dir.pcap.zip.uids: Copy: read ") != std::string::npos;
  }
  EXPECT_EQ(failedSensor, 1);
}

TEST(Sync, UploaderTaskEndsWithItsContext) {
  TempDir td;
  base::Configuration cfg;
  cfg.Root = td / "root";
  std::filesystem::create_directories(cfg.Root);
  cfg.Mountpoints = {cfg.Root};
  cfg.OS = {"local", td / "bucket", "", "s", ""};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The task blocks the calling thread, so the cancel has to come from another one. The 300 ms
  // leave it time to write its marker, which is checked below.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  base::Status st = tier::RunUploaderTask(cfg, ctx);
  // Joined before the first check: a failed ASSERT returns at once, and destroying a joinable
  // std::thread ends the process.
  stopper.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::ErrorKind::Cancelled)) << st.error().Message();
  EXPECT_TRUE(storetest::Exists(cfg.Root + "/sensors/s.json"));
  cfg.OS.Implementation = "nope";
  // This context is never cancelled, so the call is expected back because the store cannot be
  // built.
  st = tier::RunUploaderTask(cfg, base::Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "sync: objectstore: Invalid ObjectStore: nope");
}

TEST(Sync, MarkerKeys) {
  // MarkerKey yields sensors/.json for an empty path and sensors/a_b.json for a/b, so both must
  // pass.
  for (std::string k : {"sensors/a.json", "sensors/.json", "sensors/a_b.json"}) {
    EXPECT_TRUE(tier::CheckMarkerKey(k).ok()) << k;
  }
  // In turn: no slash after sensors, a nested directory, a step upwards, a wrong extension, an
  // absolute key and steps upwards written with backslashes.
  for (std::string k : {"sensorsa.json", "sensors/a/b.json", "sensors/../x.json", "sensors/a.txt",
                        "/sensors/a.json", "sensors/a\\..\\b.json"}) {
    EXPECT_FALSE(tier::CheckMarkerKey(k).ok()) << k;
  }
}

}  // namespace

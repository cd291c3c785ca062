#include "tier/sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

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
    if (!keys.ok()) return keys;
    if (prefix == "sensors") {
      keys->push_back("sensors/../indexes/evil.json");
      keys->push_back("sensors/sub/x.json");
      keys->push_back("sensorsX.json");
    } else {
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
  w("sensors/s1.json", "{\"implemenation\":\"local\",\"bucket\":\"" + bucket + "\",\"path\":\"s1\"}");
  w("sensors/broken.json", "{not json");
  w("s1/2024-01-02/a.pcap.zip", "archive");
  w("s1/2024-01-02/a.pcap.zip.uids", std::string(46, 'u'));
  w("s1/2024-01-03/b.pcap.zip.uids", std::string(46, 'v'));

  base::Configuration cfg;
  cfg.Root = td / "nodeB";
  cfg.OS = {"local", bucket, "", "", ""};
  cfg.SyncFull = true;
  tier::Syncer s(cfg, std::make_shared<HostileStore>(bucket));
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
  ASSERT_TRUE(s.MaybeDownload({"s1/2024-01-02/a.pcap.zip.uids"}).ok());
  EXPECT_EQ(storetest::ReadFile(cfg.Root + "/indexes/s1/2024-01-02/a.pcap.zip.uids").size(), 46u);
  // No temporary file stays behind.
  auto names = objectstore::ListDir(cfg.Root + "/indexes/s1/2024-01-02");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"a.pcap.zip.uids"});
}

// Fails every read part-way, like a connection that drops.
class DroppingStore : public objectstore::Local {
 public:
  using Local::Local;
  base::Result<std::unique_ptr<base::ReadCloser>> Read(const base::Context&,
                                                       const std::string&) const override {
    class R : public base::ReadCloser {
     public:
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
  EXPECT_EQ(st.error().Message(), "Copy: connection reset by peer");
  EXPECT_FALSE(storetest::Exists(local));
  std::filesystem::create_directories(td / "bucket/s/2024-01-02");
  storetest::WriteFile(td / "bucket/s/2024-01-02/a.pcap.zip.uids", "whole");
  tier::Syncer good(cfg, std::make_shared<objectstore::Local>(td / "bucket"));
  ASSERT_TRUE(good.MaybeDownload({"s/2024-01-02/a.pcap.zip.uids"}).ok());
  EXPECT_EQ(storetest::ReadFile(local), "whole");
}

TEST(Sync, UploaderTaskEndsWithItsContext) {
  TempDir td;
  base::Configuration cfg;
  cfg.Root = td / "root";
  std::filesystem::create_directories(cfg.Root);
  cfg.Mountpoints = {cfg.Root};
  cfg.OS = {"local", td / "bucket", "", "s", ""};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  base::Status st = tier::RunUploaderTask(cfg, ctx);
  stopper.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::ErrorKind::Cancelled)) << st.error().Message();
  EXPECT_TRUE(storetest::Exists(cfg.Root + "/sensors/s.json"));
  cfg.OS.Implementation = "nope";
  st = tier::RunUploaderTask(cfg, base::Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "sync: objectstore: Invalid ObjectStore: nope");
}

TEST(Sync, MarkerKeys) {
  for (std::string k : {"sensors/a.json", "sensors/.json", "sensors/a_b.json"}) {
    EXPECT_TRUE(tier::CheckMarkerKey(k).ok()) << k;
  }
  for (std::string k : {"sensorsa.json", "sensors/a/b.json", "sensors/../x.json", "sensors/a.txt",
                        "/sensors/a.json", "sensors/a\\..\\b.json"}) {
    EXPECT_FALSE(tier::CheckMarkerKey(k).ok()) << k;
  }
}

}  // namespace

#include "retrieval/hybridfinder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "index/registerstorage.h"
#include "tests/tempdir.h"
#include "tier/archive.h"

namespace {

using storetest::TempDir;

TEST(HybridFinder, ArchiveIndexesOfPlainAndS2Segments) {
  indexer::RegisterStorage();
  TempDir td;
  base::Configuration cfg;
  cfg.Root = td / "root";
  cfg.Mountpoints = {cfg.Root};
  cfg.OS = {"local", td / "bucket", "", "sensor", ""};
  cfg.HTTPBind = "";
  std::string day = cfg.Root + "/indexes/sensor/2024-03-01";
  std::filesystem::create_directories(day);
  storetest::WriteFile(day + "/rull.a_00.pcap.zip.uids", std::string(46, 'A'));
  storetest::WriteFile(day + "/rull.b_00.pcap.zip.uids", std::string(46, 'B'));
  std::filesystem::create_directories(cfg.Root + "/sensors");
  storetest::WriteFile(cfg.Root + "/sensors/sensor.json",
                       "{\"implemenation\":\"local\",\"bucket\":\"" + td / "bucket" + "\",\"path\":\"sensor\"}");
  retrieval::HybridFinder h(cfg);
  ASSERT_TRUE(h.osfinder().Refresh().ok());
  auto got = h.convertToZipIndexes({"/mnt/DATA-1/skerrow/2024-03-01/rull.a_00.pcap.index.optimized",
                                    "/mnt/DATA-2/skerrow/2024-03-01/rull.b_00.pcap.s2.index.optimized",
                                    "/mnt/2024-03-01/rull.c_00.pcap.index.optimized"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].idx->String(), day + "/rull.a_00.pcap.zip.uids");
  EXPECT_EQ(got[1].idx->String(), day + "/rull.b_00.pcap.zip.uids");
  EXPECT_TRUE(got[0].ostore);
  auto range = h.GetRange("a", "b");
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().Message(), "Not implemented");
}

}  // namespace

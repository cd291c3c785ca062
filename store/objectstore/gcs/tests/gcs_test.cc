// The GCS store against the test server, with a service-account JWT grant
// whose signature the server checks with openssl against a key made here.
#include "objectstore/gcs/gcs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/log.h"
#include "testserver.h"

namespace objectstore {
namespace {

class GCSStore : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
    std::string key = dir_.path() + "/key.pem", pub = dir_.path() + "/pub.pem";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                           " 2>/dev/null && openssl pkey -in " + key + " -pubout -out " + pub).c_str()), 0);
    auto s = cloudtest::NodeServer::Start(std::string(SOURCE_DIR) + "/gcs_server.js", {pub});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    std::string host = "127.0.0.1:" + std::to_string(server_->info()["port"].get<int>());
    std::stringstream pem;
    pem << std::ifstream(key).rdbuf();
    pem_ = pem.str();
    std::string creds = dir_.path() + "/sa.json";
    std::ofstream(creds) << nlohmann::json{{"type", "service_account"},
                                           {"client_email", "svc@test.iam.gserviceaccount.com"},
                                           {"private_key_id", "k1"},
                                           {"private_key", pem_},
                                           {"token_uri", "http://" + host + "/token"}}
                                .dump();
    setenv("STORAGE_EMULATOR_HOST", host.c_str(), 1);
    setenv("GOOGLE_APPLICATION_CREDENTIALS", creds.c_str(), 1);
    auto store = NewGCS({"gcs", "bkt", "r", "p", "http://ignored"});
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = *store;
  }
  void TearDown() override {
    base::SetLogSink({});
    std::lock_guard lock(log_mu_);
    EXPECT_EQ(log_.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(log_.find("Bearer"), std::string::npos);
  }
  base::Status Put(const std::string& key, const std::string& data) {
    base::StringReader r(data);
    return store_->UploadReader(ctx_, r, key);
  }

  base::Context ctx_ = base::Context::Background();
  cloudtest::TempDir dir_;
  std::unique_ptr<cloudtest::NodeServer> server_;
  std::shared_ptr<ObjectStore> store_;
  std::string pem_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(GCSStore, ResumableUploadThenReads) {
  std::string big = cloudtest::RandomText(GCS::kChunkSize + 1000, 21);
  ASSERT_TRUE(Put("sensor/day/big obj.zip", big).ok());
  ASSERT_TRUE(Put("sensor/day/empty", "").ok());
  auto r = store_->Read(ctx_, "sensor/day/big obj.zip");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(*cloudtest::ReadAll(**r) == big);
  auto e = store_->Read(ctx_, "sensor/day/empty");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(*cloudtest::ReadAll(**e), "");
  auto rr = store_->ReadRange(ctx_, "sensor/day/big obj.zip", 100, 50);
  ASSERT_TRUE(rr.ok());
  EXPECT_EQ(*cloudtest::ReadAll(**rr), big.substr(100, 50));
  // A range that begins past the end is told from other failures.
  auto past = store_->ReadRange(ctx_, "sensor/day/big obj.zip", static_cast<int64_t>(big.size()), 16);
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().Is(base::ErrorKind::InvalidArgument)) << past.error().Message();

  auto file = File::Create(dir_.path() + "/member");
  ASSERT_TRUE(file.ok());
  base::IOResult n = store_->ReadRangeInto(ctx_, "sensor/day/big obj.zip", 5, 1000, **file);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.n, 1000u);
  (void)(*file)->Close();
  std::stringstream got;
  got << std::ifstream(dir_.path() + "/member").rdbuf();
  EXPECT_EQ(got.str(), big.substr(5, 1000));

  cloudtest::MemoryWriterAt positional_only;
  base::IOResult refused = store_->ReadRangeInto(ctx_, "sensor/day/big obj.zip", 0, 10, positional_only);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err->Message(), "ReadRangeInto called with a WriterAt that is not also a Writer");
}

TEST_F(GCSStore, ListingFollowsPageTokens) {
  std::vector<std::string> want;
  for (int i = 0; i < 7; ++i) {
    want.push_back("list/" + std::to_string(i));
    ASSERT_TRUE(Put(want.back(), "x").ok());
  }
  ASSERT_TRUE(Put("zother", "y").ok());
  auto keys = store_->ReadDir(ctx_, "list/");
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(*keys, want);
  auto all = store_->ReadDir(ctx_, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 8u);
}

TEST_F(GCSStore, ErrorsAndCredentials) {
  auto r = store_->Read(ctx_, "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::NotFound));
  EXPECT_EQ(r.error().Message().rfind("gcs: status 404", 0), 0u) << r.error().Message();

  // A key the server does not know: the grant is refused.
  std::string other = dir_.path() + "/other.pem";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + other +
                         " 2>/dev/null").c_str()), 0);
  std::stringstream pem;
  pem << std::ifstream(other).rdbuf();
  std::string creds = dir_.path() + "/bad.json";
  std::ofstream(creds) << nlohmann::json{{"type", "service_account"}, {"client_email", "x@y"},
                                         {"private_key", pem.str()},
                                         {"token_uri", "http://" + std::string(getenv("STORAGE_EMULATOR_HOST")) + "/token"}}
                              .dump();
  setenv("GOOGLE_APPLICATION_CREDENTIALS", creds.c_str(), 1);
  auto bad = NewGCS({"gcs", "bkt", "", "", ""});
  ASSERT_TRUE(bad.ok());
  base::Status st = [&] {
    base::StringReader rd("d");
    return (*bad)->UploadReader(ctx_, rd, "k");
  }();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("status 400, invalid_grant"), std::string::npos) << st.error().Message();

  setenv("GOOGLE_APPLICATION_CREDENTIALS", (dir_.path() + "/absent.json").c_str(), 1);
  unsetenv("STORAGE_EMULATOR_HOST");
  auto none = NewGCS({"gcs", "bkt", "", "", ""});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message().rfind("unable to initialize GCS: ", 0), 0u);
  EXPECT_EQ(store_->String(), "gcs://bkt/");
}

// The server itself, checked with the real Node.js client first.
TEST(GCSTestServer, BehavesForTheOfficialClient) {
  auto s = cloudtest::NodeServer::Start(std::string(SOURCE_DIR) + "/gcs_server.js", {"-"});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::string host = "127.0.0.1:" + std::to_string((*s)->info()["port"].get<int>());
  std::string cmd = "NODE_PATH=" + std::string(SENSOR_SOURCE_DIR) + "/node_modules node " +
                    std::string(SOURCE_DIR) + "/gcs_client_check.js " + host;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace objectstore

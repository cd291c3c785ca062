// The Azure store against azurite's blob service.
#include "objectstore/azure/azure.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "testserver.h"

namespace objectstore {
namespace {

// Azurite's published development account.
constexpr char kAccount[] = "devstoreaccount1";
constexpr char kKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Each test gets its own server process, data directory and container, so blobs from one test
// can't show up in another's listing. Members are destroyed in reverse order: the store goes
// first, then the server, and last the directory that the server was started on.
class AzureStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture and may be called from other threads, hence the mutex.
    // TearDown must remove it before the fixture dies.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
    auto s = cloudtest::NodeServer::Start(std::string(SOURCE_DIR) + "/azurite_server.js", {dir_.path()});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    // NewAzure takes the account from the environment, so these must be set before the call.
    // Setting them for every test also undoes what ErrorsAndConstruction leaves behind.
    setenv("AZURE_ACCOUNT_NAME", kAccount, 1);
    setenv("AZURE_ACCOUNT_KEY", kKey, 1);
    setenv("AZURE_BLOB_SERVICE_URL",
           fmt::format("http://127.0.0.1:{}/{}", server_->info()["port"].get<int>(), kAccount).c_str(), 1);
    // The region and the endpoint here are decoys. The container request below reaches the local
    // server only if the URL comes from AZURE_BLOB_SERVICE_URL.
    auto store = NewAzure({"azure", "archives", "ignored-region", "sensor", "http://ignored"});
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = *store;
    // A fresh server has no container, and uploads need one. The request is sent straight through
    // Azure::Send, and 201 proves the container was created now and not left over.
    cloud::Request create;
    create.method = "PUT";
    create.url = azure().ContainerUrl() + "?restype=container";
    auto r = azure().Send(ctx_, create);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->status, 201) << r->body;
  }
  // gtest runs this even after a fatal failure in SetUp, so it touches nothing but the sink and
  // the log. Every test thereby also checks that neither the key nor the scheme word of the
  // Authorization header was logged.
  void TearDown() override {
    base::SetLogSink({});
    std::lock_guard lock(log_mu_);
    EXPECT_EQ(log_.find(kKey), std::string::npos);
    EXPECT_EQ(log_.find("SharedKey"), std::string::npos);
  }
  // The cast is unchecked. It holds because store_ comes from NewAzure, and it needs SetUp to have
  // succeeded.
  Azure& azure() { return static_cast<Azure&>(*store_); }
  base::Status Put(const std::string& key, const std::string& data) {
    base::StringReader r(data);
    return store_->UploadReader(ctx_, r, key);
  }

  base::Context ctx_ = base::Context::Background();
  cloudtest::TempDir dir_;
  std::unique_ptr<cloudtest::NodeServer> server_;
  std::shared_ptr<ObjectStore> store_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(AzureStore, BlockUploadThenWholeAndRangedReads) {
  // Two full blocks and a tail of 333 bytes make the last block a short one. The space in the name
  // checks that the key is encoded the same way for writing and reading.
  std::string big = cloudtest::RandomText(2 * Azure::kBlockSize + 333, 11);
  ASSERT_TRUE(Put("sensor/2024-01-02/big name.zip", big).ok());
  ASSERT_TRUE(Put("sensor/2024-01-02/small", "hello").ok());
  for (const auto& [key, data] : std::vector<std::pair<std::string, std::string>>{
           {"sensor/2024-01-02/big name.zip", big}, {"sensor/2024-01-02/small", "hello"}}) {
    auto r = store_->Read(ctx_, key);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto all = cloudtest::ReadAll(**r);
    ASSERT_TRUE(all.ok());
    // EXPECT_TRUE on the comparison keeps a failure from printing both texts in full, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(*all == data) << key;
  }
  auto r = store_->ReadRange(ctx_, "sensor/2024-01-02/big name.zip", 100, 50);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*cloudtest::ReadAll(**r), big.substr(100, 50));

  cloudtest::MemoryWriterAt dst;
  // The range starts 1000 bytes into the first block and ends 1000 bytes before the end of the
  // second, so it crosses the boundary between them.
  int64_t off = 1000, len = 2 * Azure::kBlockSize - 2000;
  base::IOResult n = store_->ReadRangeInto(ctx_, "sensor/2024-01-02/big name.zip", off, len, dst);
  ASSERT_TRUE(n.ok()) << n.err->Message();
  EXPECT_EQ(n.n, static_cast<size_t>(len));
  EXPECT_TRUE(dst.data == big.substr(off, len));
}

// A range that runs past the blob's end reports the bytes that came.
TEST_F(AzureStore, ShortRangeReportsTheBytesItGot) {
  std::string data = cloudtest::RandomText(1000, 12);
  ASSERT_TRUE(Put("short", data).ok());
  cloudtest::MemoryWriterAt dst;
  // The blob ends at byte 1000, so asking for 500 bytes from 900 can give only 100. That counts as
  // success, and n.n is what tells the caller about the shortfall.
  base::IOResult n = store_->ReadRangeInto(ctx_, "short", 900, 500, dst);
  ASSERT_TRUE(n.ok()) << n.err->Message();
  EXPECT_EQ(n.n, 100u);
  EXPECT_EQ(dst.data, data.substr(900));
  // One that begins past it gives no bytes: the service refuses it (416,
  // told from other failures), azurite answers it empty.
  auto past = store_->ReadRange(ctx_, "short", 1000, 16);
  if (past.ok()) {
    EXPECT_EQ(*cloudtest::ReadAll(**past), "");
  } else {
    EXPECT_TRUE(past.error().Is(base::ErrorKind::InvalidArgument)) << past.error().Message();
  }
}

TEST_F(AzureStore, ListingFollowsMarkers) {
  // With 7 names a page, the 20 names under the prefix take three pages (7, 7, 6), so two markers
  // must be followed.
  azure().SetListPageSize(7);
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    // The two-digit padding makes name order equal creation order. Without it "list/10" would sort
    // before "list/2" and the comparison with want would fail.
    want.push_back(fmt::format("list/{:02d}", i));
    ASSERT_TRUE(Put(want.back(), "x").ok());
  }
  ASSERT_TRUE(Put("other", "y").ok());
  auto keys = store_->ReadDir(ctx_, "list/");
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(*keys, want);
  auto all = store_->ReadDir(ctx_, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 21u);
}

// A failing page is reported, with the names gathered before it.
TEST_F(AzureStore, FailingListingIsReported) {
  // The container was never created, so construction succeeds and the first page request is what
  // fails.
  auto other = NewAzure({"azure", "no-such-container", "", "", ""});
  ASSERT_TRUE(other.ok());
  std::vector<std::string> keys;
  base::Status st = static_cast<Azure&>(**other).List(ctx_, "", &keys);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix. The rest of the message is left open because it may
  // carry the server's own wording.
  EXPECT_EQ(st.error().Message().rfind("Failed to get page 1, azure: status 404, code ContainerNotFound", 0), 0u)
      << st.error().Message();
  EXPECT_FALSE((*other)->ReadDir(ctx_, "").ok());
}

TEST_F(AzureStore, ErrorsAndConstruction) {
  auto r = store_->Read(ctx_, "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::NotFound));
  EXPECT_EQ(r.error().Message().rfind("Failed to download missing, azure: status 404, code BlobNotFound", 0), 0u)
      << r.error().Message();
  auto range = store_->ReadRange(ctx_, "missing", 10, 16);
  ASSERT_FALSE(range.ok());
  EXPECT_TRUE(range.error().Is(base::ErrorKind::NotFound));
  EXPECT_EQ(range.error().Message().rfind("Failed to get download response, azure: status 404, code BlobNotFound", 0),
            0u)
      << range.error().Message();
  // The local file doesn't exist, so the failure must be reported as one of opening the source,
  // not as one from the service.
  base::Status st = store_->UploadFile(ctx_, dir_.path() + "/none", "k");
  EXPECT_EQ(st.error().Message().rfind("Azure store, Failed to open source: ", 0), 0u);

  // A key that decodes can't be told from the right one locally. NewAzure therefore succeeds, and
  // the mismatch appears only when the service answers the first request with 403.
  setenv("AZURE_ACCOUNT_KEY", "bm90LXRoZS1rZXk=", 1);  // valid base64, wrong key
  auto wrong = NewAzure({"azure", "archives", "", "", ""});
  ASSERT_TRUE(wrong.ok());
  st = [&] {
    base::StringReader rd("data");
    return (*wrong)->UploadReader(ctx_, rd, "k");
  }();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("azure: status 403, code "), std::string::npos)
      << st.error().Message();

  // A null name or key means the variable is unset for that case. The last text stops at the
  // colon, since the decoder's own message follows it.
  struct Case {
    const char* name;
    const char* key;
    const char* want;
  } cases[] = {
      {nullptr, kKey, "unable to initialize azure client: Azure account name is empty"},
      {kAccount, nullptr, "unable to initialize azure client: Azure account shared key is empty"},
      {kAccount, "not base64!", "unable to initialize azure client: Azure store, Cannot initialze azure creds: "},
  };
  for (const Case& c : cases) {
    if (c.name) setenv("AZURE_ACCOUNT_NAME", c.name, 1); else unsetenv("AZURE_ACCOUNT_NAME");
    if (c.key) setenv("AZURE_ACCOUNT_KEY", c.key, 1); else unsetenv("AZURE_ACCOUNT_KEY");
    auto s = NewAzure({"azure", "archives", "", "", ""});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message().rfind(c.want, 0), 0u) << s.error().Message();
    // The rejected key must not be quoted back in the error, as errors tend to end up in logs.
    EXPECT_EQ(s.error().Message().find("not base64!"), std::string::npos);
  }
}

}  // namespace
}  // namespace objectstore

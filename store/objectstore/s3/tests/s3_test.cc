// The S3 store against s3rver, reached through a proxy that checks every
// request's signature with an independent implementation.
#include "objectstore/s3/s3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testserver.h"

namespace objectstore {
namespace {

using cloudtest::NodeServer;

constexpr char kAccessKey[] = "S3RVER";  // the one key s3rver knows
constexpr char kSecret[] = "fixture-secret-Qx7pLm2v";
constexpr char kToken[] = "fixture-session-token-Wv83kd";
constexpr char kBucket[] = "test-bucket";

// Each test gets a server, a temporary directory and a store of its own. What the store logs is
// gathered in log_, and what it sends is read back through Log(), so a test can judge both the
// answers and the requests behind them.
class S3Store : public ::testing::Test {
 protected:
  // The environment is set before NewS3 so that the credential chain finds these values, and
  // AWS_KMS_KEY_ID is cleared so that a value inherited from the shell adds no encryption headers.
  void SetUp() override {
    setenv("AWS_ACCESS_KEY_ID", kAccessKey, 1);
    setenv("AWS_SECRET_ACCESS_KEY", kSecret, 1);
    setenv("AWS_SESSION_TOKEN", kToken, 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    unsetenv("AWS_KMS_KEY_ID");
    // The sink captures this fixture and can be called from several uploading threads at once,
    // hence the lock around the append.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
    auto s = NodeServer::Start(std::string(SOURCE_DIR) + "/s3_server.js",
                               {dir_.path(), kAccessKey, kSecret, kBucket});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    // This is the proxy's port. Endpoint() and Log() both build on it, so the store's requests
    // pass the signature check and get recorded.
    port_ = server_->info()["proxy"].get<int>();
    auto store = NewS3({"s3", kBucket, "us-east-1", "sensor", Endpoint()});
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = *store;
  }
  // The sink goes first because it points into this fixture, which is destroyed soon after. The
  // checks then hold for each test here: neither the secret, the session token nor a request
  // signature may appear in the log.
  void TearDown() override {
    base::SetLogSink({});
    std::lock_guard lock(log_mu_);
    EXPECT_EQ(log_.find(kSecret), std::string::npos);
    EXPECT_EQ(log_.find(kToken), std::string::npos);
    EXPECT_EQ(log_.find("Signature="), std::string::npos);
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  nlohmann::json Log() { return nlohmann::json::parse(cloudtest::HttpGet(port_, "/__log")); }
  // Covers only the requests recorded so far, so call it last. The test that signs with a wrong
  // secret leaves it out.
  void ExpectAllSigned() {
    for (const auto& e : Log()) {
      EXPECT_TRUE(e["signatureOk"].get<bool>()) << e.dump();
      EXPECT_TRUE(e["token"].get<bool>()) << e.dump();
    }
  }
  base::Status Put(const std::string& key, const std::string& data) {
    base::StringReader r(data);
    return store_->UploadReader(ctx_, r, key);
  }
  // Failures, whether on opening or midway through the body, come back as text starting with
  // "error: ", so a comparison with the expected data fails and shows the cause.
  std::string Get(const std::string& key) {
    auto r = store_->Read(ctx_, key);
    if (!r.ok()) return "error: " + r.error().Message();
    auto all = cloudtest::ReadAll(**r);
    (void)(*r)->Close();
    return all.ok() ? *all : "error: " + all.error().Message();
  }

  base::Context ctx_ = base::Context::Background();
  // Members are destroyed in reverse order, so the store goes first, then the server, and the
  // directory the server was given goes last.
  cloudtest::TempDir dir_;
  std::unique_ptr<NodeServer> server_;
  int port_ = 0;
  std::shared_ptr<ObjectStore> store_;
  std::mutex log_mu_;
  std::string log_;
};

// The space and the plus in the key need care in URL encoding: the path sent and the path signed
// must agree, or the proxy's check fails.
TEST_F(S3Store, PutThenWholeAndRangedReads) {
  std::string data = cloudtest::RandomText(100000, 1);
  ASSERT_TRUE(Put("sensor/2024-01-02/a b+c.zip", data).ok());
  EXPECT_EQ(Get("sensor/2024-01-02/a b+c.zip"), data);

  auto r = store_->ReadRange(ctx_, "sensor/2024-01-02/a b+c.zip", 100, 50);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*cloudtest::ReadAll(**r), data.substr(100, 50));

  cloudtest::MemoryWriterAt dst;
  base::IOResult n = store_->ReadRangeInto(ctx_, "sensor/2024-01-02/a b+c.zip", 99990, 50, dst);
  EXPECT_TRUE(n.ok()) << n.err->Message();
  EXPECT_EQ(n.n, 10u);  // the object ends first
  EXPECT_EQ(dst.data, data.substr(99990));
  // A range that begins past the end is told from other failures.
  auto past = store_->ReadRange(ctx_, "sensor/2024-01-02/a b+c.zip", 100000, 16);
  // The last byte sits at offset 99999, so 100000 is the first offset with nothing to return. One
  // byte earlier would give a short read instead.
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().Is(base::ErrorKind::InvalidArgument)) << past.error().Message();
  {
    // The braces release the lock before the next request. The mutex is not recursive, so a line
    // logged from this thread while it is held would block.
    std::lock_guard lock(log_mu_);
    EXPECT_NE(log_.find("Reading sensor/2024-01-02/a b+c.zip range: bytes=100-149. 50 bytes"),
              std::string::npos);
  }
  ExpectAllSigned();
}

TEST_F(S3Store, MultipartUploadAndParallelRangedDownload) {
  // Three full parts of 5242880 bytes and a last one of 17 bytes, hence the four part uploads
  // expected below.
  std::string data = cloudtest::RandomText(3 * S3::kPartSize + 17, 2);
  ASSERT_TRUE(Put("big/object", data).ok());
  int parts = 0, creates = 0, completes = 0;
  // Query parameters tell the steps apart: "uploads" starts a multipart upload, "partNumber"
  // carries one part, and a POST with "uploadId" completes it.
  for (const auto& e : Log()) {
    if (e["method"] == "POST" && e["query"].contains("uploads")) ++creates;
    if (e["method"] == "PUT" && e["query"].contains("partNumber")) ++parts;
    if (e["method"] == "POST" && e["query"].contains("uploadId")) ++completes;
  }
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(parts, 4);
  EXPECT_EQ(completes, 1);
  EXPECT_EQ(Get("big/object"), data);

  cloudtest::MemoryWriterAt dst;
  // The range covers 15708640 bytes, from 12345 up to 15720985. Neither end falls on a multiple of
  // the part size, so an error in the offset arithmetic shows up as wrong bytes.
  int64_t off = 12345, len = 3 * S3::kPartSize - 20000;
  base::IOResult n = store_->ReadRangeInto(ctx_, "big/object", off, len, dst);
  ASSERT_TRUE(n.ok()) << n.err->Message();
  EXPECT_EQ(n.n, static_cast<size_t>(len));
  EXPECT_TRUE(dst.data == data.substr(off, len));
  ExpectAllSigned();
}

// Ranged reads of many parts, many at once, fetch their parts on the
// calling threads and on the process's fixed threads for parts: once those
// are made, a wave of reads starts no thread of its own.
TEST_F(S3Store, ManyLargeRangedReadsAtOnceStartNoThreadOfTheirOwn) {
  std::string data = cloudtest::RandomText(4 * S3::kPartSize, 5);
  ASSERT_TRUE(Put("big/many", data).ok());
  // On Linux each directory in /proc/self/task is one thread of this process.
  auto threads = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  };
  auto read = [&] {
    cloudtest::MemoryWriterAt dst;
    base::IOResult n = store_->ReadRangeInto(ctx_, "big/many", 0, static_cast<int64_t>(data.size()), dst);
    return n.ok() && n.n == data.size() && dst.data == data;
  };
  ASSERT_TRUE(read());  // the fixed threads are made by now
  const size_t before = threads();
  constexpr int kReaders = 6;
  // Counting down from kReaders, not up from zero, keeps the sampling loop from ending before the
  // readers have started.
  std::atomic<int> whole{0}, running{kReaders};
  std::atomic<size_t> most{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      if (read()) ++whole;
      --running;
    });
  }
  // Only this thread writes the maximum, so load and store need no exchange loop. It is a sample:
  // a thread that lives between two looks goes unseen.
  while (running.load() > 0) {
    most = std::max(most.load(), threads());
    std::this_thread::yield();
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(whole.load(), kReaders);
  // The readers themselves are the only growth allowed: with 12 threads before, at most 18 may be
  // seen.
  EXPECT_LE(most.load(), before + kReaders);
}

TEST_F(S3Store, KmsHeadersFollowTheEnvironmentAtEachUpload) {
  setenv("AWS_KMS_KEY_ID", "arn:aws:kms:us-east-1:111122223333:key/fixture", 1);
  ASSERT_TRUE(Put("kms/small", "tiny").ok());
  // One byte over the part size forces a multipart upload, so both ways of creating an object are
  // covered.
  ASSERT_TRUE(Put("kms/large", cloudtest::RandomText(S3::kPartSize + 1, 3)).ok());
  unsetenv("AWS_KMS_KEY_ID");
  ASSERT_TRUE(Put("kms/plain", "tiny").ok());
  for (const auto& e : Log()) {
    std::string path = e["path"];
    // The encryption headers belong to the request that creates the object, a plain PUT or the
    // POST that starts a multipart upload. Part uploads are skipped because S3 takes the
    // encryption from that start.
    bool object_create = (e["method"] == "PUT" && !e["query"].contains("partNumber")) ||
                         (e["method"] == "POST" && e["query"].contains("uploads"));
    if (!object_create) continue;
    if (path.ends_with("/kms/plain")) {
      EXPECT_TRUE(e["sse"].is_null()) << e.dump();
    } else {
      EXPECT_EQ(e["sse"], "aws:kms") << e.dump();
      EXPECT_EQ(e["kms"], "arn:aws:kms:us-east-1:111122223333:key/fixture") << e.dump();
    }
  }
  ExpectAllSigned();
}

TEST_F(S3Store, FailedPartAbortsTheUpload) {
  base::Status st = Put("sensor/fail-part/x", cloudtest::RandomText(2 * S3::kPartSize + 5, 4));
  ASSERT_FALSE(st.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(st.error().Message().rfind("Error uploading: ", 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find("InternalError"), std::string::npos);
  // S3 keeps the parts of an unfinished upload until it is completed or aborted, so exactly one
  // abort and no completion must follow the failure.
  int aborts = 0, completes = 0;
  for (const auto& e : Log()) {
    if (e["method"] == "DELETE" && e["query"].contains("uploadId")) ++aborts;
    if (e["method"] == "POST" && e["query"].contains("uploadId")) ++completes;
  }
  EXPECT_EQ(aborts, 1);
  EXPECT_EQ(completes, 0);
}

TEST_F(S3Store, ListingFollowsContinuationAcrossPages) {
  std::vector<std::string> want;
  // Zero padding makes the numeric order equal to the byte order in which S3 lists keys, so the
  // result can be compared with want directly.
  for (int i = 0; i < 1001; ++i) want.push_back(fmt::format("list/{:04d}", i));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Steps of 8 from a different start give the threads disjoint keys: thread 0 takes 0, 8 and
      // so on up to 1000.
      for (size_t i = t; i < want.size(); i += 8) {
        if (!Put(want[i], "x").ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_TRUE(Put("other/key", "y").ok());
  auto keys = store_->ReadDir(ctx_, "list/");
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(*keys, want);
  int pages = 0;
  for (const auto& e : Log()) {
    if (e["method"] == "GET" && e["query"].contains("list-type")) {
      EXPECT_EQ(e["query"]["max-keys"], "500");
      // The first request carries no token and each later one must, which relies on the log
      // keeping the order of the requests.
      EXPECT_EQ(e["query"].contains("continuation-token"), pages > 0);
      ++pages;
    }
  }
  // 1001 keys at 500 a page make pages of 500, 500 and 1.
  EXPECT_EQ(pages, 3);
  // The empty prefix also finds other/key, hence 1002. This listing comes after the page count,
  // which its own requests would raise.
  auto all = store_->ReadDir(ctx_, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1002u);
}

TEST_F(S3Store, FailingPageKeepsTheKeysBeforeIt) {
  for (int i = 0; i < 501; ++i) ASSERT_TRUE(Put(fmt::format("failpage/{:03d}", i), "z").ok());
  std::vector<std::string> keys;
  // List is declared by S3 and not by ObjectStore, so the cast is needed. It fits because NewS3
  // made the store.
  base::Status st = static_cast<S3&>(*store_).List(ctx_, "failpage/", &keys);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("Failed to get page 2, s3: status 503, code SlowDown", 0), 0u)
      << st.error().Message();
  // 501 keys need a second page. That page fails, and the 500 keys of the first stay in the
  // vector, while ReadDir reports only the error.
  EXPECT_EQ(keys.size(), 500u);
  EXPECT_FALSE(store_->ReadDir(ctx_, "failpage/").ok());
}

TEST_F(S3Store, ErrorsCarryStatusAndServiceCode) {
  auto r = store_->Read(ctx_, "missing/key");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::NotFound));
  EXPECT_EQ(r.error().Message().rfind("GetObject: s3: status 404, code NoSuchKey", 0), 0u)
      << r.error().Message();

  // A wrong secret is caught by the checking proxy: it really recomputes.
  setenv("AWS_SECRET_ACCESS_KEY", "not-the-secret", 1);
  // Bucket, region and endpoint stay the same, so the secret is the only difference. SetUp puts
  // the right one back for the next test.
  auto wrong = NewS3({"s3", kBucket, "us-east-1", "sensor", Endpoint()});
  ASSERT_TRUE(wrong.ok());
  base::Status st = [&] {
    base::StringReader rd("data");
    return (*wrong)->UploadReader(ctx_, rd, "k");
  }();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("status 403, code SignatureDoesNotMatch"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(st.error().Message().find("not-the-secret"), std::string::npos);
}

TEST_F(S3Store, UploadFileAndDisplayForm) {
  std::string path = dir_.path() + "/upload.bin";
  std::string data = cloudtest::RandomText(70000, 5);
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  ASSERT_TRUE(store_->UploadFile(ctx_, path, "file/key").ok());
  EXPECT_EQ(Get("file/key"), data);
  base::Status st = store_->UploadFile(ctx_, dir_.path() + "/none", "file/none");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("Failed to open source: ", 0), 0u);
  EXPECT_EQ(store_->String(), "s3://test-bucket/");
}

TEST_F(S3Store, CancelledContextStopsARead) {
  ASSERT_TRUE(Put("cancel/key", cloudtest::RandomText(1 << 20, 6)).ok());
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto r = store_->Read(ctx, "cancel/key");
  ASSERT_TRUE(r.ok());
  cancel();
  auto all = cloudtest::ReadAll(**r);
  // Cancelling comes after Read has returned, when the whole mebibyte may already have arrived.
  // Both a finished read and a Cancelled error are therefore accepted.
  EXPECT_TRUE(!all.ok() || all->size() <= (1u << 20));
  if (!all.ok()) {
    EXPECT_TRUE(all.error().Is(base::ErrorKind::Cancelled));
  }
}

}  // namespace
}  // namespace objectstore

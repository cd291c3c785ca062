// Upload and ranged-download rates of a 256 MiB object through the S3 store
// against s3rver on loopback, beside curl moving the same object with its
// own Signature Version 4 in the same run.
//   store_objectstore_s3_bench [MiB]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "objectstore/s3/s3.h"
#include "testserver.h"

namespace {

// Starts an S3 test server on loopback, moves one generated object up and down through the store,
// then has curl move the same data and prints the rates side by side. The steps run once, in a
// fixed order: each download fetches the key that the matching upload wrote. A failing store step
// ends the run with exit code 1, while a failing curl only prints a message.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Borrows the descriptor: main opens it and closes it after the download. Since pwrite takes the
// offset with each call and leaves the file position alone, pieces may be written in any order.
class FileWriterAt : public objectstore::WriterAt {
 public:
  explicit FileWriterAt(int fd) : fd_(fd) {}
  base::IOResult WriteAt(base::Bytes d, int64_t off) override {
    ssize_t n = pwrite(fd_, d.data(), d.size(), off);
    if (n < 0) return {0, base::SysError("pwrite", errno)};
    return {static_cast<size_t>(n), std::nullopt};
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  size_t size = mib << 20;
  cloudtest::TempDir dir;
  // Set before the store is built, with the same key pair the server is started with, and with the
  // instance metadata lookup switched off.
  setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  auto server = cloudtest::NodeServer::Start(S3_SERVER_SCRIPT, {dir.path() + "/s3", "S3RVER", "S3RVER", "bench"});
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  // Straight to s3rver: the checking proxy is for the tests.
  int port = (*server)->info()["s3rver"].get<int>();
  std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  auto store = objectstore::NewS3({"s3", "bench", "us-east-1", "", endpoint});
  if (!store.ok()) return 1;
  std::string data = cloudtest::RandomText(size, 7);
  std::string src = dir.path() + "/src.bin";
  FILE* f = std::fopen(src.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  base::Context ctx = base::Context::Background();

  auto t0 = std::chrono::steady_clock::now();
  base::Status st = (*store)->UploadFile(ctx, src, "bench/object");
  double up = Seconds(std::chrono::steady_clock::now() - t0);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::string dst = dir.path() + "/dst.bin";
  int fd = open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  FileWriterAt w(fd);
  t0 = std::chrono::steady_clock::now();
  base::IOResult got = (*store)->ReadRangeInto(ctx, "bench/object", 0, static_cast<int64_t>(size), w);
  double down = Seconds(std::chrono::steady_clock::now() - t0);
  close(fd);
  // A short transfer counts as a failure too, because the rate below is worked out from the full
  // size.
  if (!got.ok() || got.n != size) return 1;

  std::string auth = "--aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -s -o /dev/null ";
  std::string url = endpoint + "/bench/curl-object";
  t0 = std::chrono::steady_clock::now();
  // The time includes starting a shell and curl itself, which weighs more the smaller the object
  // is.
  int rc1 = std::system(("curl " + auth + "-T " + src + " " + url).c_str());
  double cup = Seconds(std::chrono::steady_clock::now() - t0);
  t0 = std::chrono::steady_clock::now();
  int rc2 = std::system(("curl " + auth + url).c_str());
  double cdown = Seconds(std::chrono::steady_clock::now() - t0);
  if (rc1 != 0 || rc2 != 0) std::fprintf(stderr, "curl failed\n");
  double m = static_cast<double>(mib);
  std::printf("object %zu MiB\n", mib);
  // The ratio is curl's time over the store's, so above 1 the store is faster: 0.5 s against
  // curl's 1.0 s prints 2.00.
  std::printf("upload    store %8.1f MB/s   curl %8.1f MB/s   ratio %.2f\n", m / up, m / cup, cup / up);
  std::printf("download  store %8.1f MB/s   curl %8.1f MB/s   ratio %.2f\n", m / down, m / cdown, cdown / down);
  return 0;
}

// The compressed backends on real files: what the writers put on disk, what
// the reader gives back, and how it seeks with and without the index.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <random>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "tests/tempdir.h"
#include "vfs/s2backend.h"
#include "vfs/vfs.h"

namespace {

using storetest::ReadFile;
using storetest::TempDir;

// PCAP-like bytes: a real capture repeated, each copy with a few bytes
// changed so that blocks differ.
std::string CaptureData(size_t size) {
  std::string cap = ReadFile(STORE_TEST_CAPTURE);
  std::string out;
  for (uint32_t i = 0; out.size() < size; ++i) {
    std::string copy = cap;
    for (size_t k = 100; k < copy.size(); k += 4099) copy[k] = static_cast<char>(i * 31 + k);
    out += copy;
  }
  out.resize(size);
  return out;
}

std::string ReadAll(vfs::ReadSeekCloser& r, std::optional<base::Error>* err = nullptr) {
  std::string out;
  std::vector<uint8_t> buf(70000);
  for (;;) {
    base::IOResult n = r.Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), n.n);
    if (n.err) {
      if (err) *err = n.err;
      return out;
    }
  }
}

std::string ReadN(vfs::ReadSeekCloser& r, size_t n) {
  std::string buf(n, '\0');
  base::IOResult got = base::ReadFull(r, base::MutableBytes(reinterpret_cast<uint8_t*>(buf.data()), n));
  buf.resize(got.n);
  return buf;
}

off_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Collects the plain log lines.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { base::SetLogSink({}); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The uncompressed length of each data chunk of a stream.
std::vector<uint64_t> ChunkLengths(const std::string& s) {
  std::vector<uint64_t> out;
  EXPECT_EQ(s.substr(0, 10), std::string("\xff\x06\x00\x00S2sTwO", 10));
  for (size_t p = 10; p + 4 <= s.size();) {
    uint8_t type = static_cast<uint8_t>(s[p]);
    size_t len = static_cast<uint8_t>(s[p + 1]) | static_cast<uint8_t>(s[p + 2]) << 8 |
                 static_cast<size_t>(static_cast<uint8_t>(s[p + 3])) << 16;
    if (type == 0x01) out.push_back(len - 4);
    if (type == 0x00) {
      uint64_t v = 0;
      for (size_t q = p + 8, shift = 0;; ++q, shift += 7) {
        v |= static_cast<uint64_t>(static_cast<uint8_t>(s[q]) & 0x7f) << shift;
        if (!(static_cast<uint8_t>(s[q]) & 0x80)) break;
      }
      out.push_back(v);
    }
    p += 4 + len;
  }
  return out;
}

class S2Backends : public ::testing::Test {
 protected:
  void SetUp() override {
    vfs::RegisterPcapBackends();
    vfs::RegisterS2Backends();
  }
};

TEST_F(S2Backends, RegisteredWithTheirExtension) {
  for (const std::string name : {"s2", "dio_s2"}) {
    auto b = vfs::New(name);
    ASSERT_TRUE(b.ok()) << name;
    EXPECT_EQ((*b)->Extension(), ".s2");
  }
  base::Configuration cfg;
  cfg.FS = "s2";
  cfg.IO = "direct";
  EXPECT_EQ(vfs::BackendName(cfg), "dio_s2");
}

struct Layout {
  std::string backend;
  uint64_t block;
};

class S2Layout : public S2Backends, public ::testing::WithParamInterface<Layout> {};

// A closed segment: identifier first, blocks of the backend's size, the
// index at the end; the reader gives back every byte and seeks anywhere.
TEST_P(S2Layout, ClosedSegmentRoundTripsAndSeeks) {
  const Layout& l = GetParam();
  std::string dir = l.backend == "dio_s2" ? storetest::DirectIODir() : "";
  if (l.backend == "dio_s2" && dir.empty()) GTEST_SKIP() << "no directory here takes O_DIRECT";
  TempDir d(dir);
  std::string path = d / "seg.pcap.s2";
  const std::string data = CaptureData(3 * l.block + 12345);
  auto w = (*vfs::New(l.backend))->Create(path, 8192);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // Writes of uneven sizes, as the packet writer makes them.
  for (size_t p = 0, k = 0; p < data.size(); ++k) {
    size_t n = std::min(data.size() - p, size_t{1 + (k * 7919) % 20000});
    ASSERT_TRUE((*w)->Write(base::AsBytes(std::string_view(data).substr(p, n))).ok());
    p += n;
  }
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_TRUE((*w)->Close().ok());
  EXPECT_FALSE((*w)->Write(base::AsBytes("x")).ok());

  std::string file = ReadFile(path);
  EXPECT_EQ(file.substr(file.size() - 6), std::string("\0xdi2s", 6));
  std::vector<uint64_t> chunks = ChunkLengths(file);
  ASSERT_EQ(chunks.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i], l.block);
  EXPECT_EQ(chunks[3], 12345u);
  EXPECT_LT(file.size(), data.size());

  LogCapture log;
  auto r = vfs::Open(path);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadAll(**r), data);
  struct Seek {
    int64_t off;
    int whence;
    int64_t want;  // absolute position
  };
  const int64_t b = static_cast<int64_t>(l.block), total = static_cast<int64_t>(data.size());
  const Seek seeks[] = {
      {0, SEEK_SET, 0},           {b, SEEK_SET, b},          {b - 1, SEEK_SET, b - 1},
      {2 * b + 777, SEEK_SET, 2 * b + 777}, {10, SEEK_SET, 10}, {-1, SEEK_END, total - 1},
      {-b - 5, SEEK_END, total - b - 5},    {3 * b, SEEK_SET, 3 * b}, {-(3 * b) + 100, SEEK_CUR, 100},
      {b, SEEK_CUR, b + 100},     {0, SEEK_CUR, b + 100},    {0, SEEK_END, total},
  };
  for (const auto& s : seeks) {
    auto pos = (*r)->Seek(s.off, s.whence);
    ASSERT_TRUE(pos.ok()) << s.off << "/" << s.whence << ": " << pos.error().Message();
    ASSERT_EQ(*pos, s.want) << s.off << "/" << s.whence;
    // Reading moves the position: restore it for the next relative seek.
    std::string got = ReadN(**r, 300);
    EXPECT_TRUE(got == data.substr(static_cast<size_t>(s.want), 300)) << s.off << "/" << s.whence;
    ASSERT_TRUE((*r)->Seek(s.want, SEEK_SET).ok());
  }
  EXPECT_FALSE((*r)->Seek(-1, SEEK_SET).ok());
  EXPECT_FALSE((*r)->Seek(1, SEEK_END).ok());
  ASSERT_TRUE((*r)->Close().ok());
  EXPECT_FALSE((*r)->Read(base::MutableBytes()).ok());
  EXPECT_TRUE(log.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, S2Layout,
                         ::testing::Values(Layout{"s2", 64 << 10}, Layout{"dio_s2", 512 << 10}),
                         [](const auto& info) { return info.param.backend; });

// A segment still being written has no index: it opens silently, reads
// from the start up to the last flush, moves only forward.
TEST_F(S2Backends, OpenSegmentReadsFromTheStartWithoutIndex) {
  TempDir d;
  std::string path = d / "seg.pcap.s2";
  const std::string data = CaptureData(200000);
  auto w = (*vfs::New("s2"))->Create(path, 4096);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write(base::AsBytes(data)).ok());
  ASSERT_TRUE((*w)->Flush().ok());
  ASSERT_TRUE((*w)->Write(base::AsBytes(std::string_view(data).substr(0, 1000))).ok());  // not flushed

  LogCapture log;
  auto r = vfs::Open(path);
  ASSERT_TRUE(r.ok());
  auto pos = (*r)->Seek(150000, SEEK_SET);
  ASSERT_TRUE(pos.ok()) << pos.error().Message();
  EXPECT_EQ(*pos, 150000);
  for (auto [off, whence] : {std::pair<int64_t, int>{100, SEEK_SET}, {-1, SEEK_CUR}, {-1, SEEK_END}}) {
    auto back = (*r)->Seek(off, whence);
    ASSERT_FALSE(back.ok()) << off;
    EXPECT_EQ(back.error().Message(), "s2: unsupported input");
  }
  std::optional<base::Error> err;
  EXPECT_TRUE(ReadAll(**r, &err) == data.substr(150000));
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(base::ErrorKind::EndOfStream)) << err->Message();
  auto r2 = vfs::Open(path);
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(ReadAll(**r2) == data);
  EXPECT_TRUE(log.Lines().empty());
  ASSERT_TRUE((*w)->Close().ok());
}

// An index that cannot be used: one log line, then reading from the start.
TEST_F(S2Backends, DamagedIndexFallsBackToSequentialReading) {
  TempDir d;
  const std::string data = CaptureData(300000);
  std::string good = d / "good.pcap.s2";
  auto w = (*vfs::New("s2"))->Create(good, 4096);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write(base::AsBytes(data)).ok());
  ASSERT_TRUE((*w)->Close().ok());
  const std::string file = ReadFile(good);
  const uint32_t isz = static_cast<uint8_t>(file[file.size() - 10]) |
                       static_cast<uint8_t>(file[file.size() - 9]) << 8;
  const size_t istart = file.size() - isz;
  ASSERT_EQ(static_cast<uint8_t>(file[istart]), 0x99);

  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // what sequential reading yields
  };
  std::string badHeader = file;
  badHeader[istart + 4] = 'X';  // "s2idx" damaged
  std::string tooBig = file;
  tooBig[file.size() - 7] = 0x7f;  // size field far above the file
  std::vector<Case> cases = {
      {"header", badHeader, data},
      {"size", tooBig, data},
      {"short", std::string("\0xdi2s", 6), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    std::string path = d / (c.name + ".pcap.s2");
    storetest::WriteFile(path, c.bytes);
    LogCapture log;
    auto r = vfs::Open(path);
    ASSERT_TRUE(r.ok()) << c.name;
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("Falling back to S2ReaderNoIndex for " + path), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("INF"), std::string::npos) << "a plain line: " << lines[0];
    EXPECT_TRUE(ReadAll(**r) == c.want) << c.name;
  }
}

// Damaged data is an error from Read, never a crash or a silent short read.
TEST_F(S2Backends, CorruptChunksAreReadErrors) {
  TempDir d;
  const std::string data = CaptureData(200000);
  std::string path = d / "a.pcap.s2";
  auto w = (*vfs::New("s2"))->Create(path, 4096);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write(base::AsBytes(data)).ok());
  ASSERT_TRUE((*w)->Close().ok());
  const std::string file = ReadFile(path);
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string crc = file;
  crc[10 + 4] ^= 1;  // first block's checksum
  std::string body = file;
  body[10 + 40] ^= 0x55;
  Case cases[] = {{"crc", crc}, {"body", body}, {"truncated", file.substr(0, 10 + 3000)}};
  for (const auto& c : cases) {
    std::string p = d / (c.name + ".pcap.s2");
    storetest::WriteFile(p, c.bytes);
    LogCapture log;  // the truncated one logs the fallback
    auto r = vfs::Open(p);
    ASSERT_TRUE(r.ok());
    std::optional<base::Error> err;
    std::string got = ReadAll(**r, &err);
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_FALSE(err->Is(base::ErrorKind::EndOfStream)) << c.name << ": " << err->Message();
    EXPECT_LT(got.size(), data.size()) << c.name;
    EXPECT_TRUE(got == data.substr(0, got.size())) << c.name;
  }
}

TEST_F(S2Backends, CreateAndOpenFailures) {
  TempDir d;
  std::string dio = storetest::DirectIODir();
  for (const std::string name : {"s2", "dio_s2"}) {
    if (name == "dio_s2" && dio.empty()) continue;
    TempDir dd(name == "dio_s2" ? dio : d.path());
    std::string path = dd / "seg.pcap.s2";
    storetest::WriteFile(path, "precious");
    auto w = (*vfs::New(name))->Create(path, 4096);
    ASSERT_FALSE(w.ok()) << name;
    EXPECT_TRUE(w.error().Is(base::ErrorKind::Exists)) << w.error().Message();
    EXPECT_EQ(w.error().Message().rfind(name == "s2" ? "Create s2 failed: " : "Create directio s2 failed: ", 0), 0u)
        << w.error().Message();
    EXPECT_EQ(ReadFile(path), "precious");
  }
  if (!dio.empty()) {
    TempDir dd(dio);
    auto w = (*vfs::New("dio_s2"))->Create(dd / "odd.pcap.s2", 1000);
    ASSERT_FALSE(w.ok());
    EXPECT_FALSE(storetest::Exists(dd / "odd.pcap.s2"));
  }
  auto r = vfs::Open(d / "missing.pcap.s2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Open failed: open " + (d / "missing.pcap.s2") + ": No such file or directory");
  EXPECT_TRUE(r.error().Is(base::ErrorKind::NotFound));
}

// "s2": the buffer going to the compressor moves lastFlush, Flush makes
// everything so far readable.
TEST_F(S2Backends, BufferedFlushMakesDataReadable) {
  TempDir d;
  std::string path = d / "s.pcap.s2";
  auto before = std::chrono::system_clock::now();
  auto w = (*vfs::New("s2"))->Create(path, 100);
  ASSERT_TRUE(w.ok());
  auto& f = **w;
  vfs::Time created = f.GetLastFlush();
  EXPECT_GE(created, before);
  std::string data(100, 'x');
  ASSERT_TRUE(f.Write(base::AsBytes(data)).ok());  // exactly the free space
  EXPECT_EQ(f.GetLastFlush(), created);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(f.Write(base::AsBytes("y")).ok());
  vfs::Time spilled = f.GetLastFlush();
  EXPECT_GT(spilled, created);
  // Written into the compressor, but its block is not full yet.
  EXPECT_EQ(FileSize(path), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(f.Flush().ok());
  EXPECT_GT(f.GetLastFlush(), spilled);
  auto r = vfs::Open(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ReadAll(**r), data + "y");
  ASSERT_TRUE(f.Close().ok());
}

// What an open segment holds in memory, which its writer counts in its
// budget: the write buffer, and with compression the compressor's blocks.
TEST_F(S2Backends, OpenSegmentsReportTheMemoryTheyHold) {
  TempDir d;
  auto plain = (*vfs::New("direct"))->Create(d / "p.pcap", 65536);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->Held(), 65536u);
  ASSERT_TRUE((*plain)->Close().ok());
  auto w = (*vfs::New("s2"))->Create(d / "s.pcap.s2", 65536);
  ASSERT_TRUE(w.ok());
  size_t before = (*w)->Held();
  EXPECT_EQ(before, 65536u);
  const std::string data = CaptureData(4 << 20);
  ASSERT_TRUE((*w)->Write(base::AsBytes(data)).ok());
  // At least one block buffer and its output beside the write buffer.
  EXPECT_GE((*w)->Held(), before + 2 * (64u << 10));
  ASSERT_TRUE((*w)->Close().ok());
}

// "dio_s2": a flush writes everything taken so far, so that the open file
// (what a crash leaves) decodes to all of it, and ends in whole direct-I/O
// blocks. It cuts no block: the closed file is byte for byte the one the
// same writes make without any flush.
TEST_F(S2Backends, DirectIOFlushKeepsEverythingAndCutsNoBlock) {
  std::string dio = storetest::DirectIODir();
  if (dio.empty()) GTEST_SKIP() << "no directory here takes O_DIRECT";
  TempDir d(dio);
  auto align = vfs::DirectIOAlignment(d.path());
  ASSERT_TRUE(align.ok());
  // Several blocks, so that whole ones reach the file between the flushes.
  const std::string data = CaptureData(6 * (512 << 10) + 999);
  auto write = [&](const std::string& path, bool flush) {
    auto w = (*vfs::New("dio_s2"))->Create(path, 8192);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    auto& f = **w;
    vfs::Time created = f.GetLastFlush();
    EXPECT_NE(created, vfs::Time{});
    for (size_t p = 0, n = 5000; p < data.size(); p += n, n = n * 7 % 700001 + 1) {
      std::string_view piece = std::string_view(data).substr(p, n);
      ASSERT_TRUE(f.Write(base::AsBytes(piece)).ok());
      if (!flush) continue;
      vfs::Time before = f.GetLastFlush();
      ASSERT_TRUE(f.Flush().ok());
      EXPECT_EQ(f.GetLastFlush(), before);  // it moves when a buffer goes to the compressor
      EXPECT_EQ(FileSize(path) % static_cast<off_t>(*align), 0) << p;
      auto r = vfs::Open(path);
      ASSERT_TRUE(r.ok());
      std::optional<base::Error> err;
      std::string got = ReadAll(**r, &err);
      ASSERT_EQ(got.size(), p + piece.size()) << (err ? err->Message() : "");
      EXPECT_TRUE(got == data.substr(0, got.size()));
      EXPECT_TRUE(err && err->Is(base::EndOfStream())) << err->Message();
    }
    ASSERT_TRUE(f.Close().ok());
  };
  write(d / "flushed.pcap.s2", true);
  write(d / "plain.pcap.s2", false);
  EXPECT_TRUE(ReadFile(d / "flushed.pcap.s2") == ReadFile(d / "plain.pcap.s2"));
  auto r = vfs::Open(d / "flushed.pcap.s2");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(ReadAll(**r) == data);
}

// A file that cannot grow (the file-size limit stands in for a full disk):
// the file's own error comes back under "Flush failed", then "Close failed"
// or "Flush failed" at the close, and nothing hangs.
TEST_F(S2Backends, WriteFailuresKeepTheFilesError) {
  std::string dio = storetest::DirectIODir();
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  std::mt19937 rng(1);
  std::string noise(2 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  for (const std::string name : {"s2", "dio_s2"}) {
    if (name == "dio_s2" && dio.empty()) continue;
    TempDir d(name == "dio_s2" ? dio : "");
    auto w = (*vfs::New(name))->Create(d / "full.pcap.s2", 8192);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    rlimit lim = old;
    lim.rlim_cur = 200 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    base::IOResult wr = (*w)->Write(base::AsBytes(noise));
    base::Status fl = (*w)->Flush();
    base::Status cl = (*w)->Close();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    base::Status first = !wr.ok() ? base::Status(*wr.err) : !fl.ok() ? fl : cl;
    ASSERT_FALSE(first.ok()) << name;
    EXPECT_NE(first.error().Message().find("File too large"), std::string::npos) << first.error().Message();
    EXPECT_EQ(first.error().Root().Errno(), EFBIG) << first.error().Message();
    if (name == "s2") {
      ASSERT_FALSE(fl.ok());
      EXPECT_EQ(fl.error().Message().rfind("Flush failed: ", 0), 0u) << fl.error().Message();
    }
    ASSERT_FALSE(cl.ok()) << name;
    EXPECT_TRUE(cl.error().Message().rfind("Flush failed: ", 0) == 0 ||
                cl.error().Message().rfind("Close failed: ", 0) == 0)
        << cl.error().Message();
    EXPECT_TRUE((*w)->Close().ok());
  }
}

}  // namespace

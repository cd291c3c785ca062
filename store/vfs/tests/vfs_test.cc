/*
 * Exercises the uncompressed segment backends against real files, and the buffered writer against
 * in-memory sinks. A fixture registers the backends first, because the tests then look them up by
 * name, write through the object Create returns, and compare the file on disk with the bytes
 * handed over so far, often before the close. The O_DIRECT cases work in a directory that accepts
 * it, and are skipped or left out where there is none.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "tests/tempdir.h"
#include "vfs/vfs.h"

namespace {

using storetest::ReadFile;
using storetest::TempDir;

class Backends : public ::testing::Test {
 protected:
  void SetUp() override { vfs::RegisterPcapBackends(); }
};

TEST_F(Backends, NameFollowsFormatAndIOMode) {
  struct Case {
    std::string fs, io, want;
  } cases[] = {
      {"s2", "direct", "dio_s2"},
      {"direct", "buffered", "direct"},
      {"direct", "direct", "dio_direct"},
      {"direct", "Direct", "direct"},  // only the exact word selects O_DIRECT
      {"zip", "buffered", "zip"},
  };
  // BackendName only composes a name: "zip" comes back unchanged, and it is New that refuses it.
  for (const auto& c : cases) {
    base::Configuration cfg;
    cfg.FS = c.fs;
    cfg.IO = c.io;
    EXPECT_EQ(vfs::BackendName(cfg), c.want) << c.fs << " " << c.io;
  }
}

TEST_F(Backends, UnknownNameIsRefused) {
  auto b = vfs::New("zip");
  ASSERT_FALSE(b.ok());
  // The expected list holds the S2 names too, though this fixture registers only the pcap
  // backends.
  EXPECT_EQ(b.error().Message(), "Unknown backend: zip. Expected [direct, dio_direct, s2, dio_s2]");
  EXPECT_TRUE(vfs::New("direct").ok());
  EXPECT_TRUE(vfs::New("dio_direct").ok());
}

TEST_F(Backends, OpenPicksReaderBySuffix) {
  TempDir dir;
  storetest::WriteFile(dir / "a.pcap", "abc");
  // None of these files exists, yet the error is about the suffix, so the name is judged before
  // the file is looked for.
  for (const std::string name : {"x.pcap.zip", "x.index", "x"}) {
    auto r = vfs::Open(dir / name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "Don't know how to open: " + (dir / name));
  }
  auto r = vfs::Open(dir / "a.pcap");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The buffer is larger than the file, so the read comes back short, with 3 of 8 bytes.
  uint8_t buf[8];
  auto got = (*r)->Read(buf);
  EXPECT_EQ(got.n, 3u);
  EXPECT_FALSE(vfs::Open(dir / "missing.pcap").ok());
}

// An existing segment is never replaced, whichever backend made it.
TEST_F(Backends, CreateNeverTruncatesAnExistingFile) {
  TempDir dir;
  std::string dio = storetest::DirectIODir();
  for (const std::string name : {"direct", "dio_direct"}) {
    if (name == "dio_direct" && dio.empty()) continue;
    TempDir d(name == "dio_direct" ? dio : dir.path());
    std::string path = d / "seg.pcap";
    storetest::WriteFile(path, "precious");
    auto w = (*vfs::New(name))->Create(path, 4096);
    ASSERT_FALSE(w.ok()) << name;
    EXPECT_TRUE(w.error().Is(base::ErrorKind::Exists)) << w.error().Message();
    EXPECT_EQ(ReadFile(path), "precious");
  }
}

TEST_F(Backends, DirectLastFlushMovesWhenTheBufferSpills) {
  TempDir dir;
  auto w = (*vfs::New("direct"))->Create(dir / "s.pcap", 100);
  ASSERT_TRUE(w.ok());
  auto& f = **w;
  // A new "direct" writer reports the zero time until its first spill, whereas "dio_direct" starts
  // with a nonzero one.
  EXPECT_EQ(f.GetLastFlush(), vfs::Time{});
  std::string data(100, 'x');
  ASSERT_TRUE(f.Write(base::AsBytes(data)).ok());  // exactly the free space
  EXPECT_EQ(f.GetLastFlush(), vfs::Time{});
  EXPECT_EQ(ReadFile(dir / "s.pcap"), "");
  ASSERT_TRUE(f.Write(base::AsBytes("y")).ok());
  EXPECT_NE(f.GetLastFlush(), vfs::Time{});
  // The 101st byte did not fit, so the 100 buffered ones went out; "y" itself waits in the buffer
  // for the flush.
  EXPECT_EQ(ReadFile(dir / "s.pcap"), data);
  ASSERT_TRUE(f.Flush().ok());
  EXPECT_EQ(ReadFile(dir / "s.pcap"), data + "y");
  ASSERT_TRUE(f.Write(base::AsBytes("z")).ok());
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(ReadFile(dir / "s.pcap"), data + "yz");
}

// Records what reaches the file.
struct Recorder : base::Writer {
  // One entry per call, so a test can tell a single large write from several small ones.
  std::vector<size_t> writes;
  std::string data;
  base::IOResult Write(base::Bytes d) override {
    writes.push_back(d.size());
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), std::nullopt};
  }
};

TEST(BufferedWriter, PlainModePassesLargeWritesThrough) {
  Recorder rec;
  vfs::BufferedWriter bw(&rec, 512);
  ASSERT_TRUE(bw.Write(base::AsBytes(std::string(1300, 'a'))).ok());
  ASSERT_EQ(rec.writes.size(), 1u);
  // With the buffer empty, all 1300 bytes go down in one call, not in pieces of 512.
  EXPECT_EQ(rec.writes[0], 1300u);
}

TEST(BufferedWriter, FirstErrorSticks) {
  struct Failing : base::Writer {
    int calls = 0;
    base::IOResult Write(base::Bytes d) override {
      // 16 bytes exceed the 8-byte buffer, so the first write gets here at once and fails half
      // done.
      ++calls;
      return {d.size() / 2, base::Error("disk on fire")};
    }
  } inner;
  vfs::BufferedWriter bw(&inner, 8);
  auto r = bw.Write(base::AsBytes("0123456789abcdef"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), "disk on fire");
  EXPECT_FALSE(bw.Write(base::AsBytes("x")).ok());
  EXPECT_FALSE(bw.Flush().ok());
  // "x" would have fitted the buffer, so its failure comes from the remembered error; neither it
  // nor the flush called the inner writer again.
  EXPECT_EQ(inner.calls, 1);
}

class DirectIO : public Backends {
 protected:
  void SetUp() override {
    // The override hides the base SetUp, so the registration has to be called explicitly.
    Backends::SetUp();
    dir_ = storetest::DirectIODir();
    if (dir_.empty()) GTEST_SKIP() << "no directory here takes O_DIRECT (tried $TMPDIR, /tmp, /var/tmp, the build dir)";
  }
  // `data` as a flush leaves it in the file at `path`: its last block
  // padded with zeros.
  static std::string Padded(const std::string& data, const std::string& path) {
    size_t block = *vfs::DirectIOAlignment(base::DirPath(path));
    // With 512-byte blocks, 24 bytes get 488 zeros; the outer modulo keeps a length that is
    // already a multiple from gaining a whole extra block.
    return data + std::string((block - data.size() % block) % block, '\0');
  }
  std::string dir_;
};

// A flush writes everything taken so far, so that it stays in the file
// whatever becomes of the process: the file read while it is still open is
// what a crash leaves. The last block is padded, and written again as it
// fills; whole buffers go out as before, and the close leaves the bytes
// alone, as if no flush had happened.
TEST_F(DirectIO, FlushWritesTheLastBlockPaddedAndAgainAsItFills) {
  TempDir d(dir_);
  std::string path = d / "seg.pcap";
  auto w = (*vfs::New("dio_direct"))->Create(path, 8192);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto& f = **w;
  std::string expect;
  // The totals run 24, 124, 1124, 1124, 8124, 28124, 28127 against an 8192-byte buffer: the empty
  // write checks a flush with nothing new, 8124 stops just short of a full buffer, and 20000
  // overruns it several times.
  struct Step {
    size_t write;
    bool flush;
  } steps[] = {{24, true}, {100, false}, {1000, true}, {0, true}, {7000, true}, {20000, false}, {3, true}};
  for (const auto& s : steps) {
    // The letter follows from the offset (the chunk at 24 is all "y"), so misplaced or repeated
    // data shows up in the comparison.
    std::string chunk(s.write, static_cast<char>('a' + expect.size() % 26));
    ASSERT_TRUE(f.Write(base::AsBytes(chunk)).ok());
    expect += chunk;
    if (!s.flush) continue;
    ASSERT_TRUE(f.Flush().ok());
    EXPECT_EQ(ReadFile(path), Padded(expect, path)) << expect.size();
  }
  ASSERT_TRUE(f.Close().ok());
  // Close must also drop the padding, leaving exactly 28127 bytes.
  EXPECT_EQ(ReadFile(path), expect);
}

// A write larger than the buffer must not reach the O_DIRECT file unaligned:
// the kernel would refuse it.
TEST_F(DirectIO, WritesOfAnySizeReachTheFile) {
  TempDir d(dir_);
  std::string path = d / "seg.pcap";
  auto w = (*vfs::New("dio_direct"))->Create(path, 4096);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto& f = **w;
  // Taken after Create, so a last-flush time set at creation cannot be later than this.
  auto before = std::chrono::system_clock::now();
  EXPECT_NE(f.GetLastFlush(), vfs::Time{});
  EXPECT_LE(f.GetLastFlush(), before);
  std::string expect;
  // The 24 bytes leave the buffer partly filled when 10000 arrive, so the large write starts off a
  // block boundary; the total, 20557, is no multiple of 512 either.
  for (size_t n : {24u, 10000u, 16u, 1514u, 3u, 9000u}) {
    std::string chunk(n, static_cast<char>('a' + expect.size() % 26));
    auto r = f.Write(base::AsBytes(chunk));
    ASSERT_TRUE(r.ok()) << r.err->Message();
    expect += chunk;
  }
  ASSERT_TRUE(f.Flush().ok());
  EXPECT_EQ(ReadFile(path), Padded(expect, path));
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(ReadFile(path), expect);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old one back at
  // once; a mask of 077 would make the expected mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(DirectIO, BufferSizeMustBeAMultipleOfTheBlockSize) {
  TempDir d(dir_);
  auto align = vfs::DirectIOAlignment(d.path());
  ASSERT_TRUE(align.ok()) << align.error().Message();
  // An alignment of 512 gives 612, which leaves a remainder of 100.
  int64_t bad = static_cast<int64_t>(*align) + 100;
  base::Status s = vfs::CheckDirectIOBufferSize(d.path(), bad);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("writer-buffer-size " + std::to_string(bad)), std::string::npos)
      << s.error().Message();
  // 655360 is 160 blocks of 4096 bytes, or 1280 of 512.
  EXPECT_TRUE(vfs::CheckDirectIOBufferSize(d.path(), 655360).ok());
  auto w = (*vfs::New("dio_direct"))->Create(d / "seg.pcap", bad);
  ASSERT_FALSE(w.ok());
  // A refused size must not leave an empty segment behind.
  EXPECT_FALSE(storetest::Exists(d / "seg.pcap"));
}

}  // namespace

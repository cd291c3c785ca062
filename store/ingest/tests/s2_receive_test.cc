// The write path end to end with the compressed backends: the same records
// sent to a receiver with -fs=direct and with -fs=s2 (buffered and direct
// I/O) must give segments whose decoded bytes are the plain PCAP stream,
// and every index location must read back through the segment's reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "index/index.h"
#include "index/registerstorage.h"
#include "ingest/receiver.h"
#include "tests/config.h"
#include "tests/sender.h"
#include "tests/tempdir.h"
#include "vfs/vfs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storetest::TempDir;

std::vector<std::string> Files(const std::string& root, const std::string& suffix) {
  std::vector<std::string> out;
  if (!fs::is_directory(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string p = e.path().string();
    if (e.is_regular_file() && p.size() >= suffix.size() &&
        p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads through the backend's reader until the end or the first error.
std::string Decode(const std::string& path, std::optional<base::Error>* err = nullptr) {
  auto r = vfs::Open(path);
  if (!r.ok()) {
    if (err) *err = r.error();
    return "";
  }
  std::string out;
  std::vector<uint8_t> buf(50000);
  for (;;) {
    base::IOResult n = (*r)->Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), n.n);
    if (n.err) {
      if (err && !n.err->Is(base::ErrorKind::EndOfStream)) *err = n.err;
      return out;
    }
  }
}

std::vector<indexer::IndexLocation> IndexOf(const std::string& segment) {
  std::vector<indexer::IndexLocation> out;
  auto r = indexer::GetReader(segment + ".index");
  if (!r.ok()) return out;
  (void)(*r)->ForEach([&](const indexer::IndexLocation& l) {
    out.push_back(l);
    return base::Ok();
  });
  return out;
}

// The records of the test capture, spread over a dozen UIDs, in one order.
struct Traffic {
  std::vector<std::string> frames;
  size_t records = 0;
};

Traffic MakeTraffic() {
  auto capture = storetest::ReadCapture(STORE_TEST_CAPTURE);
  Traffic t;
  for (int round = 0; round < 4; ++round) {
    for (size_t j = 0; j < capture.size();) {
      size_t k = std::min(capture.size() - j, 1 + (j % 3));
      std::vector<storetest::CapturedPacket> pkts(capture.begin() + j, capture.begin() + j + k);
      for (auto& p : pkts) p.sec += round * 600;
      std::string uid = "S2E2E" + std::string(1, static_cast<char>('a' + (j * 5 + round) % 12)) + "q9";
      t.frames.push_back(storetest::FramePackets(uid, pkts));
      j += k;
    }
  }
  t.records = t.frames.size();
  return t;
}

class S2Receive : public ::testing::Test {
 protected:
  void SetUp() override { indexer::RegisterStorage(); }

  base::Configuration Config(const std::string& root, const std::string& fsName, const std::string& io) {
    base::Configuration cfg = storetest::Defaults();
    cfg.Root = root + "/data";
    cfg.Mountpoints = {cfg.Root};
    cfg.PKTBind = root + "/sock";
    cfg.FS = fsName;
    cfg.IO = io;
    cfg.NumWriters = 1;
    cfg.FlushInterval = 100ms;
    cfg.RetrievalSla = 60s;
    cfg.WriterBufferSize = 8192;
    cfg.Segments.MaxSizeBytes = 700 << 10;  // a few segments per run
    return cfg;
  }

  struct Run {
    std::thread thread;
    base::CancelFunc cancel;
    base::Status status;
  };

  // Starts a receiver and sends all records on one connection.
  std::unique_ptr<Run> Start(const base::Configuration& cfg) {
    auto run = std::make_unique<Run>();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    run->cancel = cancel;
    Run* r = run.get();
    run->thread = std::thread([r, cfg, ctx = ctx] { r->status = ingest::StartPacketReceiver(ctx, cfg); });
    written0_ = ingest::Stats().written.load();
    int fd = storetest::Connect(cfg.PKTBind);
    EXPECT_GE(fd, 0);
    for (const auto& f : traffic_.frames) EXPECT_TRUE(base::SendAll(fd, f));
    ::close(fd);
    return run;
  }

  bool AllWritten() { return ingest::Stats().written.load() - written0_ >= traffic_.records; }

  static void Stop(Run& run) {
    run.cancel();
    run.thread.join();
    ASSERT_TRUE(run.status.ok()) << run.status.error().Message();
  }

  // The plain segments of a -fs=direct run over the same records.
  std::vector<std::string> Reference() {
    auto run = Start(Config(ref_.path(), "direct", "buffered"));
    EXPECT_TRUE(WaitUntil([&] { return AllWritten(); }));
    Stop(*run);
    std::vector<std::string> out;
    for (const auto& s : Files(ref_.path(), ".pcap")) out.push_back(storetest::ReadFile(s));
    return out;
  }

  // Closed compressed segments decode to the plain ones, and every index
  // location reads back, in ascending order and in UID order (backwards).
  void CheckAgainstReference(const std::string& root) {
    auto want = Reference();
    ASSERT_GE(want.size(), 2u);
    auto segs = Files(root, ".pcap.s2");
    ASSERT_EQ(segs.size(), want.size());
    EXPECT_TRUE(Files(root, ".opened").empty());
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string file = storetest::ReadFile(segs[i]);
      ASSERT_EQ(file.substr(file.size() - 6), std::string("\0xdi2s", 6)) << segs[i];
      std::optional<base::Error> err;
      std::string got = Decode(segs[i], &err);
      ASSERT_FALSE(err.has_value()) << segs[i] << ": " << err->Message();
      ASSERT_TRUE(got == want[i]) << segs[i] << ": " << got.size() << " bytes, want " << want[i].size();

      auto locs = IndexOf(segs[i]);
      ASSERT_FALSE(locs.empty());
      std::vector<indexer::IndexLocation> byUID = locs;
      std::stable_sort(byUID.begin(), byUID.end(),
                       [](const auto& a, const auto& b) { return a.UIDText() < b.UIDText(); });
      for (const auto* order : {&locs, &byUID}) {
        auto r = vfs::Open(segs[i]);
        ASSERT_TRUE(r.ok());
        for (const auto& l : *order) {
          auto pos = (*r)->Seek(l.Offset, SEEK_SET);
          ASSERT_TRUE(pos.ok()) << l.Offset << ": " << pos.error().Message();
          std::string buf(l.Length, '\0');
          auto n = base::ReadFull(**r, base::MutableBytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
          ASSERT_TRUE(n.ok()) << segs[i] << " @" << l.Offset;
          ASSERT_TRUE(buf == want[i].substr(l.Offset, l.Length)) << segs[i] << " @" << l.Offset;
        }
      }
    }
  }

  Traffic traffic_ = MakeTraffic();
  TempDir ref_;
  uint64_t written0_ = 0;
};

TEST_F(S2Receive, BufferedSegmentsDecodeToThePlainStream) {
  TempDir d;
  auto run = Start(Config(d.path(), "s2", "buffered"));
  ASSERT_TRUE(WaitUntil([&] { return AllWritten(); }));

  // The last segment is still open: no index yet. It opens without a log
  // line, reads from the start, and serves the locations its index writer
  // has handed over so far (as the finder reads them: ascending).
  std::vector<std::string> lines;
  std::mutex mu;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  });
  auto open = Files(d.path(), ".opened");
  ASSERT_EQ(open.size(), 1u);
  std::string seg = open[0].substr(0, open[0].size() - std::string(".index.opened").size());
  ASSERT_TRUE(WaitUntil([&] {
    auto locs = IndexOf(seg);
    if (locs.empty()) return false;
    const auto& last = locs.back();
    return static_cast<int64_t>(Decode(seg).size()) >= last.Offset + last.Length;
  }));
  std::string head = storetest::ReadFile(seg);
  EXPECT_NE(head.substr(head.size() - 6), std::string("\0xdi2s", 6));
  std::string prefix = Decode(seg);
  {
    auto r = vfs::Open(seg);
    ASSERT_TRUE(r.ok());
    for (const auto& l : IndexOf(seg)) {
      ASSERT_TRUE((*r)->Seek(l.Offset, SEEK_SET).ok()) << l.Offset;
      std::string buf(l.Length, '\0');
      auto n = base::ReadFull(**r, base::MutableBytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      ASSERT_TRUE(n.ok());
      ASSERT_TRUE(buf == prefix.substr(l.Offset, l.Length));
    }
    auto back = (*r)->Seek(0, SEEK_SET);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().Message(), "s2: unsupported input");
  }
  base::SetLogSink({});
  EXPECT_TRUE(lines.empty()) << lines.front();

  Stop(*run);
  CheckAgainstReference(d.path());
  // The still-open segment's bytes so far are a prefix of what it became.
  std::string whole = Decode(seg);
  EXPECT_TRUE(whole.compare(0, prefix.size(), prefix) == 0);
}

TEST_F(S2Receive, DirectIOSegmentsDecodeToThePlainStream) {
  std::string dio = storetest::DirectIODir();
  if (dio.empty()) GTEST_SKIP() << "no directory here takes O_DIRECT (tried $TMPDIR, /tmp, /var/tmp, the build dir)";
  TempDir d(dio);
  auto run = Start(Config(d.path(), "s2", "direct"));
  ASSERT_TRUE(WaitUntil([&] { return AllWritten(); }));
  // The newest segment is still open: under direct I/O it grows in whole
  // blocks only.
  auto segs = Files(d.path(), ".pcap.s2");
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(fs::file_size(segs.back()) % *vfs::DirectIOAlignment(d.path()), 0u) << segs.back();
  Stop(*run);
  CheckAgainstReference(d.path());
}

}  // namespace

// The receiver end to end: a real UNIX socket, several sender connections,
// segments checked with libpcap and capinfos/tshark, indexes checked against
// the bytes each UID was sent.
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <sys/resource.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "base/context.h"
#include "index/binary.h"
#include "index/index.h"
#include "index/registerstorage.h"
#include "ingest/reader.h"
#include "ingest/receiver.h"
#include "tests/config.h"
#include "tests/sender.h"
#include "tests/tempdir.h"
#include "vfs/vfs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storetest::CapturedPacket;
using storetest::TempDir;

std::vector<std::string> FilesEndingWith(const std::string& root, const std::string& suffix) {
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

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    indexer::RegisterStorage();
    cfg_ = storetest::Defaults();
    cfg_.Root = dir_ / "data";
    cfg_.Mountpoints = {cfg_.Root};
    cfg_.PKTBind = dir_ / "sock";
    cfg_.FlushInterval = 100ms;
    cfg_.RetrievalSla = 60s;
    cfg_.WriterBufferSize = 65536;
  }
  void TearDown() override {
    if (running_) Stop();
  }

  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_ = false;
    running_ = true;
    thread_ = std::thread([this, ctx = ctx] {
      status_ = ingest::StartPacketReceiver(ctx, cfg_);
      done_ = true;
    });
  }

  // Cancels and waits; the time it took.
  std::chrono::milliseconds Stop() {
    auto t0 = std::chrono::steady_clock::now();
    cancel_();
    thread_.join();
    running_ = false;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }

  // Waits (bounded) until `cond` holds.
  static bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Total bytes the indexes on disk locate.
  int64_t IndexedBytes() {
    int64_t total = 0;
    for (const auto& mp : cfg_.Mountpoints) {
      for (const auto& idx : FilesEndingWith(mp, ".index")) {
        auto r = indexer::GetReader(idx);
        if (!r.ok()) continue;
        (void)(*r)->ForEach([&](const indexer::IndexLocation& l) {
          total += l.Length;
          return base::Ok();
        });
      }
    }
    return total;
  }

  // Checks every segment with libpcap and capinfos, and that each UID's
  // index locations, in segment order, hold exactly the records it was sent.
  void VerifyStore(const std::map<std::string, std::string>& expected, size_t packets) {
    std::vector<std::string> segments;
    for (const auto& mp : cfg_.Mountpoints) {
      for (const auto& s : FilesEndingWith(mp, ".pcap")) segments.push_back(s);
      EXPECT_TRUE(FilesEndingWith(mp, ".opened").empty()) << "markers left under " << mp;
    }
    ASSERT_FALSE(segments.empty());
    size_t seen = 0;
    std::string capinfos = "capinfos -T -r -c -M";
    for (const auto& s : segments) {
      char err[PCAP_ERRBUF_SIZE];
      pcap_t* p = pcap_open_offline(s.c_str(), err);
      ASSERT_NE(p, nullptr) << s << ": " << err;
      EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
      pcap_pkthdr* h;
      const u_char* d;
      int rc;
      while ((rc = pcap_next_ex(p, &h, &d)) == 1) ++seen;
      EXPECT_EQ(rc, PCAP_ERROR_BREAK) << s << ": " << pcap_geterr(p);
      pcap_close(p);
      capinfos += " '" + s + "'";
    }
    EXPECT_EQ(seen, packets);
    // capinfos: one line per segment, "<name>\t<count>".
    std::string table = RunCommand(capinfos + " 2>&1");
    size_t counted = 0, lines = 0;
    for (size_t pos = 0; pos < table.size();) {
      size_t nl = table.find('\n', pos);
      std::string line = table.substr(pos, nl - pos);
      pos = nl == std::string::npos ? table.size() : nl + 1;
      size_t tab = line.rfind('\t');
      ASSERT_NE(tab, std::string::npos) << "capinfos: " << table;
      counted += std::stoul(line.substr(tab + 1));
      ++lines;
    }
    EXPECT_EQ(lines, segments.size()) << table;
    EXPECT_EQ(counted, packets) << table;
    std::string frames = RunCommand("tshark -n -r '" + segments.front() + "' -T fields -e frame.len 2>&1 | head -3");
    EXPECT_NE(frames.find_first_of("0123456789"), std::string::npos) << frames;

    ExpectIndexedBytes(segments, expected, true);
  }

  // Checks that each UID's index locations, in segment order, hold exactly
  // the records it was sent; with `sorted`, that the sorted copy of each
  // index answers the same (runs merged).
  static void ExpectIndexedBytes(const std::vector<std::string>& segments,
                                 const std::map<std::string, std::string>& expected, bool sorted) {
    for (const auto& [uid, want] : expected) {
      std::vector<indexer::Location> locs;
      for (const auto& seg : segments) {
        auto r = indexer::GetReader(seg + ".index");
        if (!r.ok()) continue;
        auto found = (*r)->FindUID(uid);
        ASSERT_FALSE(found.err.has_value()) << found.err->Message();
        if (sorted) {
          std::string copy = seg + ".index.optimized";
          if (!storetest::Exists(copy)) {
            ASSERT_TRUE((*r)->Optimize(copy).ok());
          }
          auto sr = indexer::GetReader(copy);
          ASSERT_TRUE(sr.ok());
          auto fromSorted = (*sr)->FindUID(uid);
          int64_t a = 0, b = 0;
          for (auto& l : found.locations) a += l.Length;
          for (auto& l : fromSorted.locations) b += l.Length;
          EXPECT_EQ(a, b) << seg << " " << uid;
        }
        locs.insert(locs.end(), found.locations.begin(), found.locations.end());
      }
      std::string got;
      for (const auto& l : locs) {
        auto f = vfs::Open(l.Filename);
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE((*f)->Seek(l.Offset, SEEK_SET).ok()) << l.Filename;
        std::string buf(static_cast<size_t>(l.Length), '\0');
        auto n = base::ReadFull(**f, base::MutableBytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
        ASSERT_TRUE(n.ok()) << l.Filename;
        got += buf;
      }
      EXPECT_TRUE(got == want) << uid << ": got " << got.size() << " bytes, want " << want.size();
    }
  }

  TempDir dir_;
  base::Configuration cfg_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool running_ = false;
  base::Status status_;
};

// UIDs whose byte 4 spreads them over the writers.
std::vector<std::string> MakeUIDs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::string("CUID") + static_cast<char>('A' + i) + "x7Hq2mZ" + std::to_string(i));
  }
  return out;
}

struct Sent {
  std::map<std::string, std::string> expected;  // the PCAP records of each UID
  size_t packets = 0;
  size_t records = 0;
};

// Sends the capture (three times over, shifted in time) from `senders`
// connections at once; each UID is sent by one connection only.
Sent SendCapture(const std::string& sock, int senders, int uids) {
  auto capture = storetest::ReadCapture(STORE_TEST_CAPTURE);
  auto names = MakeUIDs(uids);
  std::vector<std::vector<std::pair<std::string, std::vector<CapturedPacket>>>> plan(senders);
  Sent sent;
  auto& expected = sent.expected;
  size_t count = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t j = 0; j < capture.size();) {
      size_t u = (j * 7 + round) % names.size();
      size_t k = std::min(capture.size() - j, 1 + (j % 4));
      std::vector<CapturedPacket> pkts(capture.begin() + j, capture.begin() + j + k);
      for (auto& p : pkts) {
        p.sec += round * 3600;
        expected[names[u]] += storetest::PCAPRecord(p);
      }
      count += k;
      plan[u % senders].push_back({names[u], std::move(pkts)});
      j += k;
    }
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      int fd = storetest::Connect(sock);
      if (fd < 0) {
        ++failures;
        return;
      }
      for (const auto& [uid, pkts] : plan[s]) {
        if (!base::SendAll(fd, storetest::FramePackets(uid, pkts))) ++failures;
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  sent.packets = count;
  for (const auto& p : plan) sent.records += p.size();
  return sent;
}

int64_t TotalBytes(const std::map<std::string, std::string>& m) {
  int64_t n = 0;
  for (const auto& [k, v] : m) n += static_cast<int64_t>(v.size());
  return n;
}

TEST_F(Receiver, CapturedTrafficFromSeveralConnectionsRoundTrips) {
  cfg_.Mountpoints = {dir_ / "mp0", dir_ / "mp1"};
  cfg_.NumWriters = 2;
  cfg_.Segments.MaxSizeBytes = 128 << 10;  // several segments per writer
  Start();
  auto [expected, packets, records] = SendCapture(cfg_.PKTBind, 4, 16);
  ASSERT_TRUE(WaitUntil([&] { return IndexedBytes() == TotalBytes(expected); }))
      << IndexedBytes() << " of " << TotalBytes(expected);
  EXPECT_LT(Stop(), 5000ms);
  ASSERT_TRUE(status_.ok()) << status_.error().Message();
  EXPECT_FALSE(storetest::Exists(cfg_.PKTBind));
  VerifyStore(expected, packets);
  // Every writer got UIDs, and each writer's segments carry its number.
  for (int w = 0; w < 4; ++w) {
    std::string mp = w < 2 ? dir_ / "mp0" : dir_ / "mp1";
    bool found = false;
    for (const auto& s : FilesEndingWith(mp, ".pcap")) found |= s.find("_0" + std::to_string(w) + ".pcap") != std::string::npos;
    EXPECT_TRUE(found) << "writer " << w;
  }
}

TEST_F(Receiver, DirectIOSegmentsAndIndexesRoundTrip) {
  std::string dio = storetest::DirectIODir();
  if (dio.empty()) GTEST_SKIP() << "no directory here takes O_DIRECT (tried $TMPDIR, /tmp, /var/tmp, the build dir)";
  TempDir d(dio);
  cfg_.Root = d / "data";
  cfg_.Mountpoints = {cfg_.Root};
  cfg_.IO = "direct";
  cfg_.NumWriters = 2;
  cfg_.WriterBufferSize = 8192;
  cfg_.Segments.MaxSizeBytes = 256 << 10;
  Start();
  uint64_t written = ingest::Stats().written.load();
  auto [expected, packets, records] = SendCapture(cfg_.PKTBind, 3, 9);
  // Under direct I/O the tails reach the files only at close: stop once
  // the writers have taken every record.
  ASSERT_TRUE(WaitUntil([&] { return ingest::Stats().written.load() - written == records; }))
      << ingest::Stats().written.load() - written << " of " << records;
  EXPECT_GE(FilesEndingWith(cfg_.Root, ".pcap").size(), 2u);
  EXPECT_LT(Stop(), 5000ms);
  ASSERT_TRUE(status_.ok()) << status_.error().Message();
  EXPECT_EQ(IndexedBytes(), TotalBytes(expected));
  VerifyStore(expected, packets);
}

// Under direct I/O, too, a flush tick puts every record taken on disk, in
// its segment and its index: the open files, which are what a crash leaves,
// serve everything sent.
TEST_F(Receiver, DirectIOFlushTickPutsEveryRecordOnDisk) {
  std::string dio = storetest::DirectIODir();
  if (dio.empty()) GTEST_SKIP() << "no directory here takes O_DIRECT (tried $TMPDIR, /tmp, /var/tmp, the build dir)";
  for (const std::string fsName : {"direct", "s2"}) {
    TempDir d(dio);
    cfg_.Root = d / "data";
    cfg_.Mountpoints = {cfg_.Root};
    cfg_.FS = fsName;
    cfg_.IO = "direct";
    cfg_.WriterBufferSize = 655360;
    Start();
    // Fewer bytes than a buffer holds: only the flush puts them on disk.
    std::map<std::string, std::string> expected;
    std::string frames;
    auto uids = MakeUIDs(3);
    for (int i = 0; i < 60; ++i) {
      CapturedPacket p{static_cast<uint32_t>(1700000000 + i), 7, 300, std::string(300, static_cast<char>('a' + i % 26))};
      expected[uids[i % 3]] += storetest::PCAPRecord(p);
      frames += storetest::FramePackets(uids[i % 3], {p});
    }
    int fd = storetest::Connect(cfg_.PKTBind);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(base::SendAll(fd, frames));
    ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return IndexedBytes() == TotalBytes(expected); }))
        << fsName << ": " << IndexedBytes() << " of " << TotalBytes(expected);
    auto segments = FilesEndingWith(cfg_.Root, fsName == "s2" ? ".pcap.s2" : ".pcap");
    EXPECT_FALSE(FilesEndingWith(cfg_.Root, ".opened").empty()) << "the segment is still open";
    ExpectIndexedBytes(segments, expected, false);
    Stop();
    ASSERT_TRUE(status_.ok()) << status_.error().Message();
  }
}

TEST_F(Receiver, DirectIORefusesAnUnalignedBufferSizeAtStart) {
  std::string dio = storetest::DirectIODir();
  if (dio.empty()) GTEST_SKIP() << "no directory here takes O_DIRECT (tried $TMPDIR, /tmp, /var/tmp, the build dir)";
  TempDir d(dio);
  cfg_.Root = d / "data";
  cfg_.Mountpoints = {cfg_.Root};
  cfg_.IO = "direct";
  cfg_.WriterBufferSize = 1000;
  base::Status s = ingest::StartPacketReceiver(base::Context::Background(), cfg_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("fs: writer-buffer-size 1000 is not a multiple of the direct I/O block size", 0), 0u)
      << s.error().Message();
  EXPECT_FALSE(storetest::Exists(cfg_.PKTBind));
}

// An idle segment is closed, with its index finished, once the retrieval
// SLA has passed since its last flush (under direct I/O: its creation).
TEST_F(Receiver, IdleSegmentIsClosedByTheRetrievalSLA) {
  std::string dio = storetest::DirectIODir();
  if (dio.empty()) GTEST_SKIP() << "no directory here takes O_DIRECT (tried $TMPDIR, /tmp, /var/tmp, the build dir)";
  TempDir d(dio);
  cfg_.Root = d / "data";
  cfg_.Mountpoints = {cfg_.Root};
  cfg_.IO = "direct";
  cfg_.WriterBufferSize = 4096;
  cfg_.RetrievalSla = 1s;
  Start();
  int fd = storetest::Connect(cfg_.PKTBind);
  ASSERT_GE(fd, 0);
  CapturedPacket p{1700000000, 1, 60, std::string(60, 'e')};
  ASSERT_TRUE(base::SendAll(fd, storetest::FramePackets("CUIDslaXX", {p})));
  ::close(fd);
  ASSERT_TRUE(WaitUntil([&] { return !FilesEndingWith(cfg_.Root, ".opened").empty(); }));
  // The SLA is checked every 5 seconds.
  ASSERT_TRUE(WaitUntil([&] { return FilesEndingWith(cfg_.Root, ".opened").empty(); }, 12000ms));
  auto segs = FilesEndingWith(cfg_.Root, ".pcap");
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(storetest::ReadFile(segs[0]).size(), 24u + 76u);  // the tail is on disk: closed
  EXPECT_EQ(IndexedBytes(), 76);
  Stop();
  EXPECT_TRUE(status_.ok());
}

TEST_F(Receiver, SocketModeAndGroupComeFromTheSettings) {
  struct group* g = ::getgrnam("daemon");
  cfg_.PKTSocketMode = 0660;
  if (g) cfg_.PKTSocketGroup = "daemon";
  Start();
  int fd = storetest::Connect(cfg_.PKTBind);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::lstat(cfg_.PKTBind.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  if (g) EXPECT_EQ(st.st_gid, g->gr_gid);
  else EXPECT_EQ(st.st_gid, ::getegid());
  // Nothing is left of the private directory the socket was bound in.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().rfind(".skerrow-", 0), std::string::npos) << e.path();
  }
  Stop();
  EXPECT_TRUE(status_.ok());

  cfg_.PKTSocketMode = 0600;
  cfg_.PKTSocketGroup = "no-such-group-here";
  base::Status s = ingest::StartPacketReceiver(base::Context::Background(), cfg_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "failed to set socket group: pkt-socket-group \"no-such-group-here\": no such group");
}

// Only a socket at the path is replaced; any other file stays as it was.
TEST_F(Receiver, OnlyAStaleSocketIsReplaced) {
  storetest::WriteFile(cfg_.PKTBind, "not a socket");
  base::Status s = ingest::StartPacketReceiver(base::Context::Background(), cfg_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "listen error: " + cfg_.PKTBind + " exists and is not a socket; not removing it");
  EXPECT_EQ(storetest::ReadFile(cfg_.PKTBind), "not a socket");
  fs::remove(cfg_.PKTBind);

  fs::create_directory(cfg_.PKTBind);
  storetest::WriteFile(cfg_.PKTBind + "/keep", "x");
  s = ingest::StartPacketReceiver(base::Context::Background(), cfg_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(storetest::Exists(cfg_.PKTBind + "/keep"));
  fs::remove_all(cfg_.PKTBind);

  // A socket left by an earlier run that ended without cleaning up.
  int old = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, cfg_.PKTBind.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(old, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(old);
  Start();
  int fd = storetest::Connect(cfg_.PKTBind);
  EXPECT_GE(fd, 0);
  ::close(fd);
  Stop();
  EXPECT_TRUE(status_.ok());
}

TEST_F(Receiver, DispatchesByByteFourAndDropsShortUIDs) {
  cfg_.Mountpoints = {dir_ / "mp0", dir_ / "mp1"};
  cfg_.NumWriters = 3;
  uint64_t invalid = ingest::Stats().invalidUIDs.load();
  Start();
  int fd = storetest::Connect(cfg_.PKTBind);
  ASSERT_GE(fd, 0);
  CapturedPacket p{1700000000, 1, 60, std::string(60, 'e')};
  ASSERT_TRUE(base::SendAll(fd, storetest::FramePackets("CUIDA", {p})));    // 5 bytes: dropped
  ASSERT_TRUE(base::SendAll(fd, storetest::FramePackets("CUIDAb", {p})));   // 'A' = 65: writer 5
  ASSERT_TRUE(base::SendAll(fd, storetest::FramePackets("CUID\x01zz", {p})));  // writer 1
  ::close(fd);
  ASSERT_TRUE(WaitUntil([&] { return IndexedBytes() == 2 * 76; }));
  Stop();
  EXPECT_EQ(ingest::Stats().invalidUIDs.load() - invalid, 1u);
  auto second = FilesEndingWith(dir_ / "mp1", ".pcap");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find("_05.pcap"), std::string::npos) << second[0];
  auto first = FilesEndingWith(dir_ / "mp0", ".pcap");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("_01.pcap"), std::string::npos) << first[0];
}

// A malformed record is dropped and its writer goes on. A writer that cannot
// write holds up no connection: it drops and counts its records, and once
// it can write again it does, with no restart.
TEST_F(Receiver, BadRecordsAndWritersThatCannotWriteHoldNothingUp) {
  storetest::WriteFile(dir_ / "notadir", "x");
  cfg_.Mountpoints = {dir_ / "mp0", dir_ / "notadir"};  // writer 1 cannot make its day directory
  uint64_t malformed = ingest::Stats().malformed.load();
  uint64_t unwritable = ingest::Stats().unwritable.load();
  Start();
  int fd = storetest::Connect(cfg_.PKTBind);
  ASSERT_GE(fd, 0);
  CapturedPacket p{1700000000, 1, 60, std::string(60, 'e')};
  std::string bad = storetest::Frame("CUID\x02" "aa", 2, storetest::CaptureRecord(p));  // 2 counted, 1 there
  ASSERT_TRUE(base::SendAll(fd, bad));
  ASSERT_TRUE(base::SendAll(fd, storetest::FramePackets("CUID\x02" "bb", {p})));
  std::string rec = storetest::FramePackets("CUID\x01" "cc", {p});
  std::atomic<bool> sent{false};
  std::thread flood([&] {
    // Far more than the writer's queue holds.
    std::string many;
    for (int i = 0; i < 100; ++i) many += rec;
    bool ok = true;
    for (int i = 0; i < 120 && ok; ++i) ok = base::SendAll(fd, many);
    sent = ok;
  });
  bool finished = WaitUntil([&] { return sent.load(); }, 20000ms);
  if (!finished) ::shutdown(fd, SHUT_RDWR);  // unblock the thread so the test can end
  flood.join();
  ASSERT_TRUE(finished) << "the connection was held up by the writer that cannot write";
  ASSERT_TRUE(WaitUntil([&] { return ingest::Stats().unwritable.load() - unwritable == 12000; }))
      << ingest::Stats().unwritable.load() - unwritable;
  ASSERT_TRUE(WaitUntil([&] { return IndexedBytes() == 76; }));
  EXPECT_EQ(ingest::Stats().malformed.load() - malformed, 1u);
  EXPECT_TRUE(storetest::Exists(cfg_.PKTBind));

  // The mount point becomes usable; the writer's next try (at most 30 s
  // away) takes the record sent then.
  fs::remove(dir_ / "notadir");
  fs::create_directory(dir_ / "notadir");
  ASSERT_TRUE(WaitUntil([&] {
    if (!base::SendAll(fd, rec)) return false;
    std::this_thread::sleep_for(200ms);
    return IndexedBytes() > 76;
  }, 60000ms));
  ::close(fd);
  Stop();
  EXPECT_TRUE(status_.ok());
  EXPECT_FALSE(FilesEndingWith(dir_ / "notadir", ".pcap").empty());
}

// The receiver stops promptly with an idle client still connected (cut off
// once quiet, not held to the stop's 10-second bound), and leaves complete
// segments and finished indexes.
TEST_F(Receiver, StopsPromptlyAndClosesEverything) {
  cfg_.FlushInterval = 30s;  // nothing reaches the index before the close
  uint64_t read = ingest::Stats().records.load();
  Start();
  int idle = storetest::Connect(cfg_.PKTBind);
  ASSERT_GE(idle, 0);
  int fd = storetest::Connect(cfg_.PKTBind);
  CapturedPacket p{1700000000, 1, 60, std::string(60, 'e')};
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 50; ++i) {
    std::string uid = "CUIDS" + std::to_string(i % 5) + "xyz";
    ASSERT_TRUE(base::SendAll(fd, storetest::FramePackets(uid, {p})));
    expected[uid] += storetest::PCAPRecord(p);
  }
  ::close(fd);
  ASSERT_TRUE(WaitUntil([&] { return !FilesEndingWith(cfg_.Root, ".opened").empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return ingest::Stats().records.load() - read == 50; }));
  EXPECT_LT(Stop(), 5000ms);
  ::close(idle);
  ASSERT_TRUE(status_.ok());
  VerifyStore(expected, 50);
}

// Every index entry of the segments under `root`: the records' bytes it
// names, and whether each lies within its segment. Counts segments whose
// index holds nothing or is missing.
struct IndexCheck {
  int64_t bytes = 0;
  int outside = 0;
  int unindexed = 0;
};
IndexCheck CheckIndexes(const std::string& root) {
  IndexCheck c;
  for (const auto& seg : FilesEndingWith(root, ".pcap")) {
    auto data = storetest::ReadFile(seg + ".index");
    if (data.size() < 40) ++c.unindexed;
    int64_t size = static_cast<int64_t>(fs::file_size(seg));
    for (size_t pos = 0; pos + 40 <= data.size(); pos += 40) {
      indexer::IndexLocation loc;
      indexer::DecodeRecord(reinterpret_cast<const uint8_t*>(data.data() + pos), &loc);
      c.bytes += loc.Length;
      if (loc.Offset + loc.Length > size) ++c.outside;
    }
  }
  return c;
}

// A writer whose segment cannot grow (the file-size limit stands in for a
// disk that keeps failing, with no room to help): a record counts as
// written only while its run reaches the index; what was written before
// and whose runs never got there is counted as dropped, the segment is cut
// back to what its index holds, and no segment stays that nothing names.
TEST_F(Receiver, RecordsWhoseIndexCannotBeWrittenCountAsDropped) {
  cfg_.WriterBufferSize = 16384;
  cfg_.FlushInterval = 50ms;
  auto& stats = ingest::Stats();
  uint64_t written = stats.written.load(), unwritable = stats.unwritable.load(), lost = stats.lost.load();
  Start();
  int fd = storetest::Connect(cfg_.PKTBind);
  ASSERT_GE(fd, 0);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit lim = old;
  lim.rlim_cur = 150 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  constexpr int kRecords = 6000;
  CapturedPacket p{1700000000, 1, 60, std::string(60, 'f')};
  for (int i = 0; i < kRecords; ++i) {
    std::string uid = "CUIDF" + std::string(1, static_cast<char>('a' + i % 7)) + "full";
    ASSERT_TRUE(base::SendAll(fd, storetest::FramePackets(uid, {p})));
    if (i % 500 == 0) std::this_thread::sleep_for(20ms);  // several flushes, several failures
  }
  ::close(fd);
  auto accounted = [&] {
    return stats.written.load() - written + stats.unwritable.load() - unwritable - (stats.lost.load() - lost);
  };
  ASSERT_TRUE(WaitUntil([&] { return accounted() == kRecords; })) << accounted();
  Stop();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_TRUE(status_.ok());
  EXPECT_GT(stats.lost.load() - lost, 0u) << "the limit should have cut some index short";
  IndexCheck c = CheckIndexes(cfg_.Root);
  EXPECT_EQ(c.outside, 0);
  EXPECT_EQ(c.unindexed, 0);
  int64_t per = static_cast<int64_t>(storetest::PCAPRecord(p).size());
  EXPECT_EQ(c.bytes, static_cast<int64_t>(stats.written.load() - written - (stats.lost.load() - lost)) * per);
  for (const auto& seg : FilesEndingWith(cfg_.Root, ".pcap")) {
    // Cut back to the last run: nothing after it.
    auto data = storetest::ReadFile(seg + ".index");
    indexer::IndexLocation last;
    indexer::DecodeRecord(reinterpret_cast<const uint8_t*>(data.data() + data.size() / 40 * 40 - 40), &last);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(seg)), last.Offset + last.Length) << seg;
  }
}

// What a dead run left: markers no writer holds, an empty segment with an
// empty index and sorted copy, a segment without any index, and a segment
// with bytes past its index. The next start removes or cuts them back and
// leaves complete segments alone.
// The start cuts back what writers that died left open, as their stale
// markers show: to what each index names (the padding of a direct-I/O
// flush and a partial record go from the index too), removing a segment
// whose index names nothing, and gives back the blocks they allocated
// ahead. A segment without a marker stays as it is, whatever its index.
TEST_F(Receiver, StartCleansUpWhatDeadWritersLeft) {
  std::string day = cfg_.Root + "/2024-03-05";
  fs::create_directories(day);
  CapturedPacket p{1700000000, 1, 60, std::string(60, 'd')};
  const std::string header(24, '\0');
  const std::string rec = storetest::PCAPRecord(p);
  auto index = [](const std::string& uid, size_t off, size_t len) {
    uint8_t r[40];
    indexer::EncodeRecord(uid, static_cast<int64_t>(off), static_cast<int64_t>(len), r);
    return std::string(reinterpret_cast<const char*>(r), 40);
  };
  const std::string zeros(4096 - 40, '\0');
  struct Case {
    std::string name;
    bool marker;
    std::string segment, index;
    bool preallocated;
    // What stays: -1 when the file goes.
    int64_t segmentAfter, indexAfter;
  } cases[] = {
      {"empty", false, "", "", false, 0, 0},
      {"bare", false, header + rec, "", true, 24 + 76, -1},
      {"noindex", true, header + rec, "", true, -1, -1},
      {"whole", false, header + rec + rec + "unnamed", index("CUIDkeep1", 24, 2 * rec.size()), true,
       static_cast<int64_t>(24 + 2 * rec.size() + 7), 40},
      {"longer", true, header + rec + rec + rec, index("CUIDdead1", 24, rec.size()) + "partial", true,
       static_cast<int64_t>(24 + rec.size()), 40},
      {"padded", true, header + rec + std::string(4096 - 24 - rec.size(), '\0'), index("CUIDdead2", 24, rec.size()) + zeros,
       true, static_cast<int64_t>(24 + rec.size()), 40},
      {"nothing", true, header + rec, zeros, true, -1, -1},
  };
  auto path = [&](const Case& c) { return day + "/rull.2024-03-05_10:00:00.000_" + c.name + ".pcap"; };
  auto allocated = [](const std::string& f) {
    struct stat st {};
    ::stat(f.c_str(), &st);
    return static_cast<int64_t>(st.st_blocks) * 512;
  };
  for (const auto& c : cases) {
    std::string s = path(c);
    storetest::WriteFile(s, c.segment);
    if (!c.index.empty() || c.name == "empty") storetest::WriteFile(s + ".index", c.index);
    if (c.marker) storetest::WriteFile(s + ".index.opened", "");
    if (c.preallocated) {
      for (const std::string& f : {s, s + ".index"}) {
        int fd = ::open(f.c_str(), O_WRONLY);
        if (fd >= 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4 << 20);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  Start();
  int fd = storetest::Connect(cfg_.PKTBind);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Stop();
  for (const auto& c : cases) {
    std::string s = path(c);
    EXPECT_FALSE(storetest::Exists(s + ".index.opened")) << c.name;
    EXPECT_EQ(storetest::Exists(s) ? static_cast<int64_t>(fs::file_size(s)) : -1, c.segmentAfter) << c.name;
    EXPECT_EQ(storetest::Exists(s + ".index") ? static_cast<int64_t>(fs::file_size(s + ".index")) : -1, c.indexAfter)
        << c.name;
    // Blocks allocated ahead go with the writer that died; others' stay.
    if (c.marker && c.segmentAfter >= 0) {
      EXPECT_LE(allocated(s), 64 << 10) << c.name;
      EXPECT_LE(allocated(s + ".index"), 64 << 10) << c.name;
    }
    if (!c.marker && c.preallocated) {
      EXPECT_GE(allocated(s), 4 << 20) << c.name;
    }
  }
  EXPECT_FALSE(storetest::Exists(cfg_.Root + "/.skerrow-room")) << "the room goes with the run";
}

// A root written with the index strategy "noop" has segments and no
// indexes, and no marker: a start with segment indexes leaves them alone.
TEST_F(Receiver, StartKeepsSegmentsNoWriterLeftOpen) {
  cfg_.IndexerStrategy = "noop";
  Start();
  uint64_t written = ingest::Stats().written.load();
  auto [expected, packets, records] = SendCapture(cfg_.PKTBind, 1, 3);
  ASSERT_TRUE(WaitUntil([&] { return ingest::Stats().written.load() - written == records; }));
  Stop();
  std::map<std::string, uintmax_t> before;
  for (const auto& s : FilesEndingWith(cfg_.Root, ".pcap")) before[s] = fs::file_size(s);
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(FilesEndingWith(cfg_.Root, ".index").empty());
  cfg_.IndexerStrategy = "segmented";
  Start();
  int fd = storetest::Connect(cfg_.PKTBind);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Stop();
  std::map<std::string, uintmax_t> after;
  for (const auto& s : FilesEndingWith(cfg_.Root, ".pcap")) after[s] = fs::file_size(s);
  EXPECT_EQ(after, before);
}

// Records that senders leave half-sent share one budget in bytes: the
// connections beyond it wait with their sockets unread, and take their turn
// once others' records are complete or gone.
TEST_F(Receiver, HalfSentRecordsShareOneBudget) {
  Start();
  std::vector<CapturedPacket> pkts;
  for (int i = 0; i < 10; ++i) pkts.push_back({1700000000, 1, 59976, std::string(59976, 'h')});
  std::string rec = storetest::FramePackets("CUIDhalf01", pkts);
  const std::string half = rec.substr(0, rec.size() / 2);
  const size_t charge = ingest::PacketBuffer::CapacityFor(rec.size() - 48);
  const size_t holders = ingest::kPartialRecordBudget / charge;
  const size_t n = holders + 30;
  struct Conn {
    int fd;
    size_t sent = 0;
  };
  std::vector<Conn> conns;
  for (size_t i = 0; i < n; ++i) {
    int fd = storetest::Connect(cfg_.PKTBind);
    ASSERT_GE(fd, 0);
    int big = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    conns.push_back({fd});
  }
  // Bytes the store has not read of a connection's half record.
  auto unread = [](const Conn& c) {
    int q = 0;
    ::ioctl(c.fd, SIOCOUTQ, &q);
    return static_cast<size_t>(q);
  };
  auto pump = [&] {
    for (auto& c : conns) {
      if (c.fd < 0 || c.sent == half.size()) continue;
      ssize_t k = ::send(c.fd, half.data() + c.sent, half.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) c.sent += static_cast<size_t>(k);
    }
  };
  auto drained = [&] {
    size_t d = 0;
    for (auto& c : conns) d += c.fd >= 0 && c.sent == half.size() && unread(c) < 16384;
    return d;
  };
  ASSERT_TRUE(WaitUntil([&] {
    pump();
    return drained() == holders;
  })) << drained() << " of " << holders;
  // The others wait with their halves in their sockets.
  std::vector<Conn*> read;
  size_t waiting = 0;
  for (auto& c : conns) {
    if (unread(c) > half.size() / 2) ++waiting;
    else read.push_back(&c);
  }
  EXPECT_EQ(waiting, n - holders);
  // Senders that give up free the budget for those waiting.
  for (Conn* c : read) {
    ::close(c->fd);
    c->fd = -1;
  }
  ASSERT_TRUE(WaitUntil([&] {
    pump();
    return drained() == n - holders;
  })) << drained() << " of " << n - holders;
  for (auto& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
  EXPECT_LT(Stop(), 5000ms);
  EXPECT_TRUE(status_.ok());
}

// A stop with senders that keep sending: at the stop's bound the reading
// side of every connection is shut, and every record read by then is
// written and indexed; the stop ends within its bound and gives up nothing.
TEST_F(Receiver, StopWithSendersThatKeepSendingWritesEverythingRead) {
  cfg_.NumWriters = 2;
  cfg_.FlushInterval = 30s;
  auto& stats = ingest::Stats();
  uint64_t read = stats.records.load(), written = stats.written.load();
  uint64_t notWritten = stats.notWrittenAtStop.load();
  Start();
  CapturedPacket p{1700000000, 1, 60, std::string(60, 'k')};
  constexpr int kSenders = 4;
  std::vector<std::string> recs;
  for (int s = 0; s < kSenders; ++s) {
    recs.push_back(storetest::FramePackets("CUIDK" + std::string(1, static_cast<char>('a' + s)) + "busy", {p}));
  }
  std::atomic<uint64_t> accepted[kSenders] = {};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      int fd = storetest::Connect(cfg_.PKTBind);
      ASSERT_GE(fd, 0);
      // Paced at about 2,000 records a second, until the store refuses.
      for (int i = 0;; ++i) {
        ssize_t n = ::send(fd, recs[s].data(), recs[s].size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        accepted[s] += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < recs[s].size()) {
          // The rest of a record the kernel took in part, while it takes any.
          std::string rest = recs[s].substr(static_cast<size_t>(n));
          ssize_t m = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (m <= 0) break;
          accepted[s] += static_cast<uint64_t>(m);
          if (static_cast<size_t>(m) < rest.size()) break;
        }
        if (i % 2 == 0) std::this_thread::sleep_for(1ms);
      }
      ::close(fd);
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return stats.records.load() - read >= 2000; }));
  auto took = Stop();
  for (auto& t : senders) t.join();
  ASSERT_TRUE(status_.ok());
  // Cut at 8 s, well before the old 15-second give-up.
  EXPECT_LT(took, 12000ms);
  // Everything the kernel took before the cut was read, and written.
  uint64_t whole = 0;
  for (int s = 0; s < kSenders; ++s) whole += accepted[s].load() / recs[s].size();
  EXPECT_EQ(stats.records.load() - read, whole);
  EXPECT_EQ(stats.written.load() - written, whole);
  EXPECT_EQ(stats.notWrittenAtStop.load(), notWritten);
  EXPECT_EQ(IndexedBytes(), static_cast<int64_t>(whole * storetest::PCAPRecord(p).size()));
  EXPECT_TRUE(FilesEndingWith(cfg_.Root, ".opened").empty());
}

}  // namespace

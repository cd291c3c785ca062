#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "index/binary.h"
#include "retrieval/finder.h"
#include "retrieval/fsfinder.h"
#include "tests/tempdir.h"

namespace {

using storetest::TempDir;

class StringSink : public base::Writer {
 public:
  base::IOResult Write(base::Bytes d) override {
    s.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), std::nullopt};
  }
  std::string s;
};

std::string ReadStream(finder::Stream& st, std::optional<base::Error>* err = nullptr) {
  StringSink sink;
  base::IOResult r = base::Copy(sink, st);
  if (err) *err = r.err;
  (void)st.Close();
  return sink.s;
}

TEST(NewFinder, NamesAreExact) {
  for (std::string bad : {"FS", "Hybrid", "", "nope"}) {
    base::Configuration cfg;
    cfg.Finder = bad;
    auto f = finder::NewFinder(cfg);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Message(), "Invalid Finder: " + bad);
  }
}

TEST(GenFinder, UIDIsTheByteCount) {
  finder::GenFinder g;
  EXPECT_EQ(g.GetUIDSizeBytes("1048576"), 1048576);
  EXPECT_EQ(g.GetUIDSizeBytes("-5"), -5);
  EXPECT_EQ(g.GetUIDSizeBytes("abc"), 0);
  auto s = g.GetFile("1048576");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(ReadStream(**s).size(), 1048576u);
  EXPECT_EQ(ReadStream(**g.GetFile("-5")).size(), 0u);
  auto bad = g.GetFile("abc");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Invalid size as uid: \"abc\" is not a decimal number");
  auto huge = g.GetFile("9223372036854775808");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Message(),
            "Invalid size as uid: \"9223372036854775808\" is out of the range of a 64-bit integer");
  EXPECT_EQ(ReadStream(**g.GetRange("a", "b")).size(), 0u);
}

class FSFinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    finder::RegisterReadKinds();
    cfg.Root = tmp.path();
    cfg.Mountpoints = {tmp.path()};
    cfg.Finder = "fs";
    std::filesystem::create_directories(day);
  }
  // A segment of `size` bytes and its index (sorted, or in progress).
  void Segment(const std::string& name, size_t size,
               const std::vector<std::tuple<std::string, int64_t, int64_t>>& runs, bool sorted) {
    std::string seg = base::JoinPaths(day, name);
    std::string data;
    for (size_t i = 0; i < size; ++i) data.push_back(static_cast<char>('a' + i % 26));
    storetest::WriteFile(seg, data);
    auto w = indexer::NewBinaryIndexWriter(seg + ".index", 0);
    for (const auto& [uid, off, len] : runs) ASSERT_TRUE((*w)->AddUID(uid, {seg, off, len}).ok());
    ASSERT_TRUE((*w)->Close().ok());
    if (sorted) {
      ASSERT_TRUE((*indexer::GetReader(seg + ".index"))->Optimize(seg + ".index.optimized").ok());
    } else {
      storetest::WriteFile(seg + ".index.opened", "");
    }
  }
  TempDir tmp;
  std::string day = tmp / "2024-03-01";
  base::Configuration cfg;
};

TEST_F(FSFinderTest, SizeAndStreamFollowSortedThenInProgressIndexes) {
  Segment("a.pcap", 400, {{"CU1", 200, 100}}, true);
  Segment("b.pcap", 400, {{"CU1", 24, 60}}, false);
  auto f = finder::NewFSFinder(cfg);
  ASSERT_TRUE(f->Index().ok());
  auto r = f->MaybeRefresh();
  ASSERT_TRUE(r.ok());
  // The database was opened by indexing already; the refresh opens the
  // index still being written.
  EXPECT_EQ(*r, (finder::RefreshResult{1, 0}));
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 184);
  EXPECT_EQ(f->GetUIDSizeBytes("CU2"), 0);
  std::string s = ReadStream(**f->GetFile("CU1"));
  std::string a = storetest::ReadFile(day + "/a.pcap"), b = storetest::ReadFile(day + "/b.pcap");
  EXPECT_EQ(s, finder::PCAPGlobalHeader() + a.substr(200, 100) + b.substr(24, 60));
  EXPECT_EQ(ReadStream(**f->GetFile("CU2")), finder::PCAPGlobalHeader());
}

// A segment gone, and a run past its segment's end (an index whose writer
// died before the segment's bytes reached the file): both are left out of
// the size and the stream alike, so the download is as long as announced.
TEST_F(FSFinderTest, VanishedSegmentAndRunsPastTheSegmentEndAreLeftOut) {
  Segment("a.pcap", 400, {{"CU1", 24, 100}}, true);
  Segment("b.pcap", 100, {{"CU1", 24, 50}, {"CU1", 80, 60}}, false);
  auto f = finder::NewFSFinder(cfg);
  ASSERT_TRUE(f->Index().ok());
  ASSERT_TRUE(f->Refresh().ok());
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 24 + 100 + 50);
  std::filesystem::remove(day + "/a.pcap");
  std::optional<base::Error> err;
  std::string s = ReadStream(**f->GetFile("CU1"), &err);
  EXPECT_FALSE(err.has_value()) << err->Message();
  std::string b = storetest::ReadFile(day + "/b.pcap");
  EXPECT_EQ(s, finder::PCAPGlobalHeader() + b.substr(24, 50));
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), static_cast<int64_t>(s.size()));
}

TEST_F(FSFinderTest, RefreshAtMostEvery30SecondsAndClosesWhatIsGone) {
  auto now = std::chrono::steady_clock::now();
  auto f = finder::NewFSFinder(cfg);
  f->SetClockForTest([&] { return now; });
  Segment("b.pcap", 100, {{"CU1", 24, 50}}, false);
  EXPECT_EQ(*f->MaybeRefresh(), (finder::RefreshResult{1, 0}));
  std::filesystem::remove(day + "/b.pcap.index.opened");
  now += std::chrono::seconds(10);
  EXPECT_EQ(*f->MaybeRefresh(), (finder::RefreshResult{0, 0}));
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 74);
  now += std::chrono::seconds(20);
  EXPECT_EQ(*f->MaybeRefresh(), (finder::RefreshResult{0, 1}));
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 0);
}

TEST_F(FSFinderTest, DeletedSortedIndexIsDroppedFromTheCache) {
  Segment("a.pcap", 400, {{"CU1", 24, 100}}, true);
  auto f = finder::NewFSFinder(cfg);
  ASSERT_TRUE(f->Index().ok());
  ASSERT_TRUE(f->Refresh().ok());
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 124);
  std::filesystem::remove(day + "/a.pcap.index.optimized");
  auto c = f->containingIndexes("CU1");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->missing, 1);
  EXPECT_TRUE(c->readers.empty());
  auto again = f->OpenIndex(day + "/a.pcap.index.optimized");
  EXPECT_FALSE(again.ok());
}

// Started while another process held a day's database, the finder reads it
// read-only; once that process is gone it takes the database over and can
// index into it again.
TEST_F(FSFinderTest, ReadOnlyDatabaseIsTakenOverWhenTheOtherProcessEnds) {
  Segment("a.pcap", 400, {{"CU1", 24, 100}}, true);
  {
    auto f = finder::NewFSFinder(cfg);
    ASSERT_TRUE(f->Index().ok());
  }
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = uidindex::New(day + "/day.index.pdb", cfg.UIDStore);
    char c = db.ok() && !(*db)->ReadOnly() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto f = finder::NewFSFinder(cfg);
  ASSERT_TRUE(f->Refresh().ok());
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 124);
  Segment("b.pcap", 400, {{"CU1", 24, 50}}, true);
  EXPECT_FALSE(f->doIndex(day + "/day.index.pdb", day + "/b.pcap.index.optimized").ok());
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(f->doIndex(day + "/day.index.pdb", day + "/b.pcap.index.optimized").ok());
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 174);
}

// Entries of the root that are no day directory (the packet socket, a file
// named like a day) are passed by: refresh and indexing go on over the days.
TEST_F(FSFinderTest, RootClutterIsPassedBy) {
  Segment("a.pcap", 400, {{"CU1", 24, 100}}, true);
  storetest::RootClutter clutter(tmp.path());
  auto days = finder::listDays({tmp.path()});
  ASSERT_TRUE(days.ok());
  EXPECT_EQ(*days, std::vector<std::string>{day});
  auto f = finder::NewFSFinder(cfg);
  auto ix = f->Index();
  ASSERT_TRUE(ix.ok()) << ix.error().Message();
  ASSERT_TRUE(f->Refresh().ok());
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 124);
}

// A file whose adding failed on a full disk is added by a later pass once
// space is back, without a restart, also when lookups hold the day's
// database all along; while the disk stays full, retries fail and lookups
// answer from what was added before.
TEST_F(FSFinderTest, FullDiskFailsAnAddAndALaterPassAddsIt) {
  struct Case {
    const char* name;
    bool refreshFirst;
  };
  for (const Case& c : {Case{"BeforeAnyLookup", false}, Case{"WhileLookupsHoldTheDay", true}}) {
    SCOPED_TRACE(c.name);
    const std::string mnt = tmp / c.name;
    storetest::TmpfsMount disk(mnt, "size=1m");
    if (!disk.Ok()) GTEST_SKIP() << disk.Why();
    cfg.Root = mnt;
    cfg.Mountpoints = {mnt};
    day = mnt + "/2024-03-01";
    std::filesystem::create_directories(day);
    std::vector<std::tuple<std::string, int64_t, int64_t>> runs;
    for (int u = 0; u < 400; ++u) runs.emplace_back(fmt::format("CU{:04d}xyz", u), 24, 10);
    Segment("a.pcap", 100, runs, true);
    Segment("b.pcap", 100, runs, true);
    const std::string db = day + "/day.index.pdb";
    auto f = finder::NewFSFinder(cfg);
    ASSERT_TRUE(f->doIndex(db, day + "/a.pcap.index.optimized").ok());
    if (c.refreshFirst) {
      ASSERT_TRUE(f->Refresh().ok());
    }
    const std::string filler = mnt + "/filler";
    storetest::FillDisk(filler);
    EXPECT_FALSE(f->doIndex(db, day + "/b.pcap.index.optimized").ok());
    EXPECT_FALSE(f->doIndex(db, day + "/b.pcap.index.optimized").ok());
    ASSERT_TRUE(f->Refresh().ok());
    EXPECT_EQ(f->GetUIDSizeBytes("CU0007xyz"), 24 + 10);
    std::filesystem::remove(filler);
    base::Status added = f->doIndex(db, day + "/b.pcap.index.optimized");
    ASSERT_TRUE(added.ok()) << added.error().Message();
    ASSERT_TRUE(f->Refresh().ok());
    EXPECT_EQ(f->GetUIDSizeBytes("CU0007xyz"), 24 + 10 + 10);
  }
}

TEST_F(FSFinderTest, DayNamesAndSortedNamesThatCount) {
  for (const char* d : {"2024-03-01-old", "notifier", "indexes", "2024-3-2"}) {
    std::filesystem::create_directories(tmp / d);
  }
  auto days = finder::listDays({tmp.path()});
  ASSERT_TRUE(days.ok());
  EXPECT_EQ(*days, (std::vector<std::string>{tmp / "2024-03-01", tmp / "2024-03-01-old",
                                              tmp / "2024-3-2"}));
  Segment("a.pcap", 400, {{"CU1", 24, 100}}, true);
  storetest::WriteFile(day + "/daily.index.optimized", std::string(40, '\0'));
  storetest::WriteFile(day + "/c.pcap.index.optimized.tmp", std::string(40, '\0'));
  auto f = finder::NewFSFinder(cfg);
  ASSERT_TRUE(f->Index().ok());
  ASSERT_TRUE(f->Refresh().ok());
  auto docs = f->documents("CU1");
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(*docs, std::vector<std::string>{day + "/a.pcap.index.optimized"});
}

}  // namespace

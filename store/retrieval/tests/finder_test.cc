#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "index/binary.h"
#include "retrieval/detail/fsfinder.h"
#include "retrieval/finder.h"
#include "tests/tempdir.h"
#include "uidindex/uidindex.h"
#include "vfs/pcapformat.h"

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

// A PCAP record header for `caplen` captured bytes.
std::string RecordHeader(uint32_t caplen) {
  std::string h(16, '\0');
  for (int i = 0; i < 4; ++i) {
    h[8 + i] = static_cast<char>(caplen >> (8 * i));
    h[12 + i] = static_cast<char>(caplen >> (8 * i));
  }
  return h;
}

// A segment made of exactly these bytes after its PCAP header.
std::string PcapSegment(const std::string& records) { return vfs::PCAPGlobalHeader() + records; }

// A record capturing `caplen` bytes.
std::string Record(uint32_t caplen, char fill = 'r') {
  return RecordHeader(caplen) + std::string(caplen, fill);
}

std::string ReadStream(retrieval::Stream& st, std::optional<base::Error>* err = nullptr) {
  StringSink sink;
  base::IOResult r = base::Copy(sink, st);
  if (err) *err = r.err;
  (void)st.Close();
  return sink.s;
}

// CU1's records, `records`, served once each (its size, download and
// range download), and CU2's 50 bytes beside them.
void ExpectServedOnce(retrieval::FSFinder& f, const std::string& records, const std::string& when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(f.GetUIDSizeBytes("CU1"), static_cast<int64_t>(24 + records.size()));
  EXPECT_EQ(ReadStream(**f.GetFile("CU1")), vfs::PCAPGlobalHeader() + records);
  EXPECT_EQ(ReadStream(**f.GetRange("CU1", "CU2")), records);
  EXPECT_EQ(f.GetUIDSizeBytes("CU2"), 24 + 50);
}

TEST(NewFinder, NamesAreExact) {
  for (std::string bad : {"FS", "Hybrid", "", "nope"}) {
    base::Configuration cfg;
    cfg.Finder = bad;
    auto f = retrieval::NewFinder(cfg);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Message(), "Invalid Finder: " + bad);
  }
}

TEST(GenFinder, UIDIsTheByteCount) {
  retrieval::GenFinder g;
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
    retrieval::RegisterReadKinds();
    cfg.Root = tmp.path();
    cfg.Mountpoints = {tmp.path()};
    cfg.Finder = "fs";
    std::filesystem::create_directories(day);
  }
  // The settings of a root of its own at `mp`, whose day is `day` from now on.
  base::Configuration RootOfItsOwn(const std::string& mp) {
    day = mp + "/2024-03-01";
    std::filesystem::create_directories(day);
    base::Configuration c = cfg;
    c.Root = mp;
    c.Mountpoints = {mp};
    return c;
  }
  // A segment of `size` bytes and its index (sorted, or in progress). Each
  // run holds one PCAP record (its bytes past the segment's end cut off);
  // the bytes around them are filler.
  void Segment(const std::string& name, size_t size,
               const std::vector<std::tuple<std::string, int64_t, int64_t>>& runs, bool sorted) {
    std::string seg = base::JoinPaths(day, name);
    std::string data;
    for (size_t i = 0; i < size; ++i) data.push_back(static_cast<char>('a' + i % 26));
    for (const auto& [uid, off, len] : runs) {
      ASSERT_GE(len, 16) << "a run holds at least a record header";
      std::string rec = RecordHeader(static_cast<uint32_t>(len - 16));
      for (size_t i = 0; i < rec.size() && off + i < size; ++i) data[off + i] = rec[i];
    }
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
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  ASSERT_TRUE(f->Index().ok());
  auto r = f->MaybeRefresh();
  ASSERT_TRUE(r.ok());
  // The database was opened by indexing already; the refresh opens the
  // index still being written.
  EXPECT_EQ(*r, (retrieval::RefreshResult{1, 0}));
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 184);
  EXPECT_EQ(f->GetUIDSizeBytes("CU2"), 0);
  std::string s = ReadStream(**f->GetFile("CU1"));
  std::string a = storetest::ReadFile(day + "/a.pcap"), b = storetest::ReadFile(day + "/b.pcap");
  EXPECT_EQ(s, vfs::PCAPGlobalHeader() + a.substr(200, 100) + b.substr(24, 60));
  EXPECT_EQ(ReadStream(**f->GetFile("CU2")), vfs::PCAPGlobalHeader());
  // The writer is appending a record to the index being written: the
  // searches end before it, as complete.
  std::ofstream(day + "/b.pcap.index", std::ios::app) << "CU1\0\0";
  std::optional<base::Error> err;
  EXPECT_EQ(ReadStream(**f->GetFile("CU1"), &err), s);
  EXPECT_FALSE(err.has_value()) << err->Message();
  EXPECT_EQ(ReadStream(**f->GetRange("CU1", "CU2"), &err), s.substr(24));
  EXPECT_FALSE(err.has_value()) << err->Message();
}

// A segment gone, and a run past its segment's end (an index whose writer
// died before the segment's bytes reached the file): both are left out of
// the size and the stream alike, so the download is as long as announced.
TEST_F(FSFinderTest, VanishedSegmentAndRunsPastTheSegmentEndAreLeftOut) {
  Segment("a.pcap", 400, {{"CU1", 24, 100}}, true);
  Segment("b.pcap", 100, {{"CU1", 24, 50}, {"CU1", 80, 60}}, false);
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  ASSERT_TRUE(f->Index().ok());
  ASSERT_TRUE(f->Refresh().ok());
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 24 + 100 + 50);
  std::filesystem::remove(day + "/a.pcap");
  std::optional<base::Error> err;
  std::string s = ReadStream(**f->GetFile("CU1"), &err);
  EXPECT_FALSE(err.has_value()) << err->Message();
  std::string b = storetest::ReadFile(day + "/b.pcap");
  EXPECT_EQ(s, vfs::PCAPGlobalHeader() + b.substr(24, 50));
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), static_cast<int64_t>(s.size()));
}

// A stream closes its segment before it looks at the runs of its next
// index; runs in that segment after it are read from it opened again.
TEST(RunReader, RunsAfterTheSegmentWasClosedAreReadFromItAgain) {
  TempDir tmp;
  const std::string seg = tmp / "a.pcap";
  storetest::WriteFile(seg, "0123456789");
  retrieval::RunReader r(base::Log());
  auto read = [&] {
    std::string s(16, '\0');
    base::IOResult got = r.Read(base::MutableBytes(reinterpret_cast<uint8_t*>(s.data()), s.size()));
    EXPECT_TRUE(got.ok()) << got.err->Message();
    s.resize(got.n);
    return s;
  };
  r.Add({{seg, 2, 3}});
  EXPECT_EQ(read(), "234");
  r.CloseSegment();
  r.Add({{seg, 6, 2}});
  EXPECT_EQ(read(), "67");
}

// Waits for `done()`, which a refresh on a thread of its own brings about.
template <typename F>
void WaitFor(F done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// With no watch to tell it of changes, the first MaybeRefresh looks at the
// days before it returns; another within 30 seconds does nothing, and one
// after that looks again on a thread of its own while its caller goes on.
// A refresh closes the index of a finished segment once its sorted copy is
// in the day's database, and a day's database once the day is deleted.
TEST_F(FSFinderTest, RefreshAtMostEvery30SecondsAndClosesWhatIsGone) {
  auto now = std::chrono::steady_clock::now();
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  f->UnwatchForTest();
  std::mutex clockMu;
  f->SetClockForTest([&] {
    std::lock_guard<std::mutex> lock(clockMu);
    return now;
  });
  auto advance = [&](int seconds) {
    std::lock_guard<std::mutex> lock(clockMu);
    now += std::chrono::seconds(seconds);
  };
  Segment("a.pcap", 100, {{"CU9", 24, 50}}, true);
  ASSERT_TRUE(f->Index().ok());
  Segment("b.pcap", 100, {{"CU1", 24, 50}}, false);
  EXPECT_EQ(*f->MaybeRefresh(), (retrieval::RefreshResult{1, 0}));
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 74);
  Segment("c.pcap", 100, {{"CU1", 24, 40}}, false);
  advance(10);
  EXPECT_EQ(*f->MaybeRefresh(), (retrieval::RefreshResult{0, 0}));
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 74);
  advance(20);
  EXPECT_EQ(*f->MaybeRefresh(), (retrieval::RefreshResult{0, 0}));
  WaitFor([&] { return f->GetUIDSizeBytes("CU1") == 74 + 40; }, "the refresh that finds c.pcap");
  std::filesystem::remove(day + "/b.pcap.index.opened");
  ASSERT_TRUE((*indexer::GetReader(day + "/b.pcap.index"))->Optimize(day + "/b.pcap.index.optimized").ok());
  ASSERT_TRUE(f->AddToDayDB(day + "/day.index.pdb", day + "/b.pcap.index.optimized").ok());
  // The finished index is closed, its copy in the database.
  EXPECT_EQ(*f->Refresh(), (retrieval::RefreshResult{0, 1}));
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 114);
  std::filesystem::remove_all(day);
  EXPECT_EQ(*f->Refresh(), (retrieval::RefreshResult{0, 2}));
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 0);
}

// From the moment its index is being written, through its writer finishing
// it and the janitor sorting it, to the sorted copy in the day's database,
// a segment's records are served once, in the same order, whenever the
// refreshes come between those steps (a refresh always comes first, while
// the index is being written: the finder then searches it).
TEST_F(FSFinderTest, EachRecordIsServedOnceWhileItsSegmentIsSortedAndIndexed) {
  const std::string root = day;
  for (int refreshes = 0; refreshes < 8; ++refreshes) {
    SCOPED_TRACE("refreshes after finishing, sorting, indexing: " + std::to_string(refreshes));
    const base::Configuration c = RootOfItsOwn(root + "-" + std::to_string(refreshes));
    // A first segment, sorted and in the day's database, and a second one
    // being written.
    Segment("a.pcap", 400, {{"CU1", 200, 100}}, true);
    Segment("b.pcap", 400, {{"CU1", 24, 60}, {"CU2", 100, 50}, {"CU1", 150, 40}}, false);
    auto f = std::make_shared<retrieval::FSFinder>(c);
    ASSERT_TRUE(f->Index().ok());
    ASSERT_TRUE(f->Refresh().ok());
    const std::string a = storetest::ReadFile(day + "/a.pcap"), b = storetest::ReadFile(day + "/b.pcap");
    const std::string records = a.substr(200, 100) + b.substr(24, 60) + b.substr(150, 40);
    auto servedOnce = [&](const std::string& when) { ExpectServedOnce(*f, records, when); };
    servedOnce("being written");
    const std::string db = day + "/day.index.pdb", idx = day + "/b.pcap.index";
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"finished", [&] { std::filesystem::remove(idx + ".opened"); }},
        {"sorted", [&] { ASSERT_TRUE((*indexer::GetReader(idx))->Optimize(idx + ".optimized").ok()); }},
        {"indexed", [&] { ASSERT_TRUE(f->AddToDayDB(db, idx + ".optimized").ok()); }},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
      steps[i].second();
      servedOnce(steps[i].first);
      if (refreshes & (1 << i)) {
        ASSERT_TRUE(f->Refresh().ok());
        servedOnce(std::string(steps[i].first) + ", refreshed");
      }
    }
    ASSERT_TRUE(f->Refresh().ok());
    servedOnce("refreshed at the end");
  }
}

// Where no watch tells the finder of changes, a segment that a refresh
// never saw being written (made, and perhaps finished, sorted and indexed,
// between two refreshes) is served once from the next refresh on,
// whichever step it has reached by then, and through each step after.
TEST_F(FSFinderTest, ASegmentMadeBetweenTwoRefreshesIsServedOnceFromTheNext) {
  const std::string root = day;
  const std::vector<const char*> stepNames = {"finished", "sorted", "indexed"};
  for (size_t reached = 0; reached <= stepNames.size(); ++reached) {
    SCOPED_TRACE(std::string("steps before the next refresh: ") + std::to_string(reached));
    const base::Configuration c = RootOfItsOwn(root + "-made-" + std::to_string(reached));
    Segment("a.pcap", 400, {{"CU1", 200, 100}}, true);
    auto f = std::make_shared<retrieval::FSFinder>(c);
    f->UnwatchForTest();
    ASSERT_TRUE(f->Index().ok());
    ASSERT_TRUE(f->Refresh().ok());
    Segment("b.pcap", 400, {{"CU1", 24, 60}, {"CU2", 100, 50}, {"CU1", 150, 40}}, false);
    const std::string a = storetest::ReadFile(day + "/a.pcap"), b = storetest::ReadFile(day + "/b.pcap");
    const std::string records = a.substr(200, 100) + b.substr(24, 60) + b.substr(150, 40);
    auto servedOnce = [&](const std::string& when) { ExpectServedOnce(*f, records, when); };
    const std::string db = day + "/day.index.pdb", idx = day + "/b.pcap.index";
    const std::vector<std::function<void()>> steps = {
        [&] { std::filesystem::remove(idx + ".opened"); },
        [&] { ASSERT_TRUE((*indexer::GetReader(idx))->Optimize(idx + ".optimized").ok()); },
        [&] { ASSERT_TRUE(f->AddToDayDB(db, idx + ".optimized").ok()); },
    };
    for (size_t i = 0; i < reached; ++i) steps[i]();
    if (reached == steps.size()) servedOnce("indexed before any refresh saw it");
    ASSERT_TRUE(f->Refresh().ok());
    servedOnce("the next refresh");
    for (size_t i = reached; i < steps.size(); ++i) {
      steps[i]();
      servedOnce(stepNames[i]);
      ASSERT_TRUE(f->Refresh().ok());
      servedOnce(std::string(stepNames[i]) + ", refreshed");
    }
  }
}

// The next lookup after a change on the disk searches what the disk holds,
// with no refresh: a segment being written from its first flush on, each
// record once while it is finished, sorted and indexed (and then through
// its copy alone); a day directory made and one deleted; an index in place
// of its sorted copy deleted.
TEST_F(FSFinderTest, TheNextLookupAfterAChangeOnDiskSearchesWhatTheDiskHolds) {
  Segment("a.pcap", 400, {{"CU1", 200, 100}}, true);
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  ASSERT_TRUE(f->Index().ok());
  ASSERT_TRUE(f->Refresh().ok());
  const std::string a = storetest::ReadFile(day + "/a.pcap");
  EXPECT_EQ(ReadStream(**f->GetFile("CU1")), vfs::PCAPGlobalHeader() + a.substr(200, 100));
  Segment("b.pcap", 400, {{"CU1", 24, 60}, {"CU2", 100, 50}, {"CU1", 150, 40}}, false);
  const std::string b = storetest::ReadFile(day + "/b.pcap");
  const std::string records = a.substr(200, 100) + b.substr(24, 60) + b.substr(150, 40);
  auto servedOnce = [&](const std::string& when) { ExpectServedOnce(*f, records, when); };
  servedOnce("being written");
  const std::string db = day + "/day.index.pdb", idx = day + "/b.pcap.index";
  std::filesystem::remove(idx + ".opened");
  servedOnce("finished");
  ASSERT_TRUE((*indexer::GetReader(idx))->Optimize(idx + ".optimized").ok());
  servedOnce("sorted");
  ASSERT_TRUE(f->AddToDayDB(db, idx + ".optimized").ok());
  servedOnce("indexed");
  auto c = f->ContainingIndexes("CU2");
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->readers.size(), 1u);
  EXPECT_EQ(c->readers[0]->String(), idx + ".optimized");

  // A day made since: its sorted segment (no database yet) at once.
  std::string day2 = tmp / "2024-03-02";
  std::filesystem::create_directories(day2);
  std::swap(day, day2);
  Segment("c.pcap", 400, {{"CU3", 24, 70}}, true);
  std::swap(day, day2);
  EXPECT_EQ(f->GetUIDSizeBytes("CU3"), 24 + 70);
  std::filesystem::remove_all(day2);
  EXPECT_EQ(f->GetUIDSizeBytes("CU3"), 0);

  // A sorted copy deleted: its index searched in its place.
  std::filesystem::remove(day + "/a.pcap.index.optimized");
  servedOnce("a copy deleted");
  c = f->ContainingIndexes("CU1");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->missing, 0);
  EXPECT_FALSE(c->incomplete.has_value());
}

// An index that its writer still has open is searched itself, whatever
// became of its marker and whatever its sorted copy (made from part of it
// and in the day's database): what the writer adds is served at once.
// Once the writer has finished it, it is still searched until its copy,
// made again from all of it, is in the database; then the copy serves it.
TEST_F(FSFinderTest, AnIndexItsWriterHoldsIsSearchedItselfWhateverItsMarkerAndCopy) {
  const std::string seg = base::JoinPaths(day, "b.pcap"), idx = seg + ".index";
  std::string data = vfs::PCAPGlobalHeader();
  auto w = indexer::GetStrategy("segmented", false, 4096);
  ASSERT_TRUE(w.ok());
  auto add = [&](const std::string& uid, uint32_t caplen) {
    const std::string rec = Record(caplen, static_cast<char>('a' + data.size() % 26));
    ASSERT_TRUE((*w)->AddUID(uid, {seg, static_cast<int64_t>(data.size()), static_cast<int64_t>(rec.size())}).ok());
    data += rec;
    storetest::WriteFile(seg, data);
    ASSERT_TRUE((*w)->Flush().ok());
  };
  std::string want = vfs::PCAPGlobalHeader();
  auto addCU1 = [&](uint32_t caplen) {
    const size_t at = data.size();
    add("CU1", caplen);
    want += data.substr(at);
  };
  addCU1(40);
  add("CU2", 30);
  addCU1(50);
  ASSERT_EQ(::unlink((idx + ".opened").c_str()), 0);
  ASSERT_TRUE((*indexer::GetReader(idx))->Optimize(idx + ".optimized").ok());
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  ASSERT_TRUE(f->AddToDayDB(day + "/day.index.pdb", idx + ".optimized").ok());
  ASSERT_TRUE(f->Refresh().ok());
  auto servedOnce = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(f->GetUIDSizeBytes("CU1"), static_cast<int64_t>(want.size()));
    std::optional<base::Error> err;
    EXPECT_EQ(ReadStream(**f->GetFile("CU1"), &err), want);
    EXPECT_FALSE(err.has_value()) << err->Message();
  };
  servedOnce("held, its copy partial");
  addCU1(60);
  add("CU3", 20);
  servedOnce("held, grown since the refresh");
  ASSERT_TRUE((*w)->Close().ok());
  ASSERT_TRUE(f->Refresh().ok());
  servedOnce("finished, its copy partial");
  EXPECT_EQ(f->GetUIDSizeBytes("CU3"), 24 + 36);
  EXPECT_EQ(f->RemakeDamagedCopies(), 1);
  EXPECT_TRUE(*indexer::SortedCopyHoldsAll(idx, idx + ".optimized"));
  servedOnce("its copy made again");
  ASSERT_TRUE(f->Refresh().ok());
  auto c = f->ContainingIndexes("CU3");
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->readers.size(), 1u);
  EXPECT_EQ(c->readers[0]->String(), idx + ".optimized");
  servedOnce("served from its copy");
  EXPECT_EQ(f->GetUIDSizeBytes("CU3"), 24 + 36);
}

// A sorted index damaged after the refresh that found it whole in its
// day's database (cut inside a record, cut at a record, overwritten with
// random bytes), where no watch tells of it, leaves the lookups that need
// it incomplete, with what the other indexes hold served; the background
// task makes it again from its segment's index and adds it again, and the
// lookups are whole. Without that index it cannot be made again, and the
// lookups stay incomplete. Where the watch tells of the damage (the file
// written anew), the lookups search the segment's index in its place,
// whole, until it is made again.
TEST_F(FSFinderTest, ADamagedSortedIndexMakesLookupsIncompleteUntilItIsMadeAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    bool indexKept;
    bool told;  // written anew, which a watch tells of (a cut is not)
  };
  auto cut = [](size_t to) {
    return [to](const std::string& p) { std::filesystem::resize_file(p, to); };
  };
  auto garbage = [](const std::string& p) {
    std::string junk(std::filesystem::file_size(p), '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
    storetest::WriteFile(p, junk);
  };
  const std::vector<Case> cases = {
      {"CutInsideARecord", cut(3 * 40 + 13), true, false},
      {"CutAtARecord", cut(3 * 40), true, false},
      {"RandomBytes", garbage, true, true},
      {"CutAtARecordIndexGone", cut(3 * 40), false, false},
  };
  for (const bool watched : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (watched ? ", watched" : ""));
    std::filesystem::remove_all(tmp.path());
    std::filesystem::create_directories(day);
    std::vector<std::tuple<std::string, int64_t, int64_t>> runs;
    for (int u = 0; u < 6; ++u) runs.emplace_back(fmt::format("CU{}", u), 24 + 60 * u, 50);
    Segment("a.pcap", 400, runs, true);
    Segment("b.pcap", 400, {{"CU5", 24, 60}}, true);
    auto f = std::make_shared<retrieval::FSFinder>(cfg);
    if (!watched) f->UnwatchForTest();
    ASSERT_TRUE(f->Index().ok());
    ASSERT_TRUE(f->Refresh().ok());
    const std::string copy = day + "/a.pcap.index.optimized";
    if (!c.indexKept) std::filesystem::remove(day + "/a.pcap.index");
    c.damage(copy);
    std::string a = storetest::ReadFile(day + "/a.pcap");
    std::string b = storetest::ReadFile(day + "/b.pcap");
    std::optional<base::Error> err;
    auto whole = [&](const std::string& when) {
      SCOPED_TRACE(when);
      for (int u = 0; u < 6; ++u) {
        std::string want = vfs::PCAPGlobalHeader() + a.substr(24 + 60 * u, 50) + (u == 5 ? b.substr(24, 60) : "");
        EXPECT_EQ(ReadStream(**f->GetFile(fmt::format("CU{}", u)), &err), want) << u;
        EXPECT_FALSE(err.has_value()) << err->Message();
      }
    };
    if (watched && c.indexKept && c.told) {
      whole("its index in its place");
      EXPECT_EQ(f->RemakeDamagedCopies(), 1);
      whole("made again");
      continue;
    }
    // CU5 lies past the cut (and in b.pcap too), CU0 before it.
    auto cu5 = f->GetUIDSize("CU5");
    ASSERT_TRUE(cu5.ok());
    EXPECT_EQ(*cu5, 24 + 60);
    EXPECT_EQ(ReadStream(**f->GetFile("CU5"), &err), vfs::PCAPGlobalHeader() + b.substr(24, 60));
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->Message().find("the sorted index " + copy), std::string::npos) << err->Message();
    auto cu4 = f->GetUIDSize("CU4");
    EXPECT_FALSE(cu4.ok());
    EXPECT_EQ(f->RemakeDamagedCopies(), c.indexKept ? 1 : 0);
    if (!c.indexKept) {
      EXPECT_FALSE(f->GetUIDSize("CU4").ok());
      continue;
    }
    whole("made again");
    EXPECT_EQ(f->RemakeDamagedCopies(), 0);
  }
}

// What a lookup opened is let go once it ends: no sorted index stays mapped
// after the lookups (a download holds one only until it has searched it),
// so one that retention deletes gives its blocks back.
TEST_F(FSFinderTest, SortedIndexesAreMappedOnlyWhileALookupReadsThem) {
  for (int i = 0; i < 20; ++i) Segment(fmt::format("s{:02d}.pcap", i), 400, {{"CU1", 24, 60}, {"CU2", 100, 30}}, true);
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  ASSERT_TRUE(f->Index().ok());
  ASSERT_TRUE(f->Refresh().ok());
  auto mapped = [&] {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) n += line.find(day) != std::string::npos;
    return n;
  };
  for (int round = 0; round < 50; ++round) {
    EXPECT_EQ(f->GetUIDSizeBytes(round % 2 ? "CU1" : "CU2"), 24 + 20 * (round % 2 ? 60 : 30));
    EXPECT_EQ(ReadStream(**f->GetFile("CU1")).size(), 24u + 20 * 60);
  }
  EXPECT_EQ(mapped(), 0);
  // A download that has begun holds the index it searches, no more.
  auto s = f->GetFile("CU1");
  std::string first(30, '\0');
  ASSERT_EQ((*s)->Read(base::MutableBytes(reinterpret_cast<uint8_t*>(first.data()), first.size())).n, 30u);
  EXPECT_LE(mapped(), 20);
  for (int i = 0; i < 20; ++i) std::filesystem::remove(day + fmt::format("/s{:02d}.pcap.index.optimized", i));
  (void)ReadStream(**s);
  EXPECT_EQ(mapped(), 0);
}

// The day databases are asked side by side; what they name comes in the
// order of the days, within a day by document number.
TEST_F(FSFinderTest, DocumentsOfManyDaysComeInTheOrderOfTheDays) {
  std::vector<std::string> want;
  for (int d = 0; d < 40; ++d) {
    day = tmp / fmt::format("2024-{:02d}-{:02d}", 3 + d / 28, 1 + d % 28);
    std::filesystem::create_directories(day);
    Segment("b.pcap", 400, {{"CU1", 24, 60}}, true);
    Segment("a.pcap", 400, {{"CU1", 100, 60}, {"CU2", 200, 30}}, true);
    auto db = uidindex::New(day + "/day.index.pdb", cfg.UIDStore);
    ASSERT_TRUE(db.ok());
    // b first: document 1.
    ASSERT_TRUE((*db)->IndexIndex(day + "/b.pcap.index.optimized").ok());
    ASSERT_TRUE((*db)->IndexIndex(day + "/a.pcap.index.optimized").ok());
    want.push_back(day + "/b.pcap.index.optimized");
    want.push_back(day + "/a.pcap.index.optimized");
  }
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  ASSERT_TRUE(f->Refresh().ok());
  for (int round = 0; round < 20; ++round) {
    auto docs = f->Documents("CU1");
    ASSERT_TRUE(docs.ok());
    ASSERT_EQ(*docs, want);
  }
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 24 + 40 * 120);
  EXPECT_EQ(f->GetUIDSizeBytes("CU2"), 24 + 40 * 30);
}

// Deleted after the day's last scan (where no watch tells of it), a sorted
// index its day's database names is missing from the lookups, never opened.
TEST_F(FSFinderTest, ADeletedSortedIndexIsMissingAndOpensNoMore) {
  Segment("a.pcap", 400, {{"CU1", 24, 100}}, true);
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  f->UnwatchForTest();
  ASSERT_TRUE(f->Index().ok());
  ASSERT_TRUE(f->Refresh().ok());
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 124);
  std::filesystem::remove(day + "/a.pcap.index.optimized");
  auto c = f->ContainingIndexes("CU1");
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
    auto f = std::make_shared<retrieval::FSFinder>(cfg);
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
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  ASSERT_TRUE(f->Refresh().ok());
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 124);
  Segment("b.pcap", 400, {{"CU1", 24, 50}}, true);
  EXPECT_FALSE(f->AddToDayDB(day + "/day.index.pdb", day + "/b.pcap.index.optimized").ok());
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(f->AddToDayDB(day + "/day.index.pdb", day + "/b.pcap.index.optimized").ok());
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 174);
}

// Entries of the root that are no day directory (the packet socket, a file
// named like a day) are passed by: refresh and indexing go on over the days.
TEST_F(FSFinderTest, RootClutterIsPassedBy) {
  Segment("a.pcap", 400, {{"CU1", 24, 100}}, true);
  storetest::RootClutter clutter(tmp.path());
  auto days = retrieval::ListDays({tmp.path()});
  ASSERT_TRUE(days.ok());
  EXPECT_EQ(*days, std::vector<std::string>{day});
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  auto ix = f->Index();
  ASSERT_TRUE(ix.ok()) << ix.error().Message();
  ASSERT_TRUE(f->Refresh().ok());
  EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 124);
}

// A file whose adding failed on a full disk is added by a later pass once
// space is back, without a restart, also when lookups hold the day's
// database all along; while the disk stays full, retries fail and lookups
// find the file's records in its segment's index.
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
    for (int u = 0; u < 400; ++u) runs.emplace_back(fmt::format("CU{:04d}xyz", u), 24, 26);
    Segment("a.pcap", 100, runs, true);
    Segment("b.pcap", 100, runs, true);
    const std::string db = day + "/day.index.pdb";
    auto f = std::make_shared<retrieval::FSFinder>(cfg);
    ASSERT_TRUE(f->AddToDayDB(db, day + "/a.pcap.index.optimized").ok());
    if (c.refreshFirst) {
      ASSERT_TRUE(f->Refresh().ok());
    }
    const std::string filler = mnt + "/filler";
    storetest::FillDisk(filler);
    EXPECT_FALSE(f->AddToDayDB(db, day + "/b.pcap.index.optimized").ok());
    EXPECT_FALSE(f->AddToDayDB(db, day + "/b.pcap.index.optimized").ok());
    ASSERT_TRUE(f->Refresh().ok());
    // Not in the database, so read from its index.
    EXPECT_EQ(f->GetUIDSizeBytes("CU0007xyz"), 24 + 26 + 26);
    std::filesystem::remove(filler);
    base::Status added = f->AddToDayDB(db, day + "/b.pcap.index.optimized");
    ASSERT_TRUE(added.ok()) << added.error().Message();
    ASSERT_TRUE(f->Refresh().ok());
    EXPECT_EQ(f->GetUIDSizeBytes("CU0007xyz"), 24 + 26 + 26);
  }
}

TEST_F(FSFinderTest, DayNamesAndSortedNamesThatCount) {
  for (const char* d : {"2024-03-01-old", "notifier", "indexes", "2024-3-2"}) {
    std::filesystem::create_directories(tmp / d);
  }
  auto days = retrieval::ListDays({tmp.path()});
  ASSERT_TRUE(days.ok());
  EXPECT_EQ(*days, (std::vector<std::string>{tmp / "2024-03-01", tmp / "2024-03-01-old",
                                              tmp / "2024-3-2"}));
  Segment("a.pcap", 400, {{"CU1", 24, 100}}, true);
  storetest::WriteFile(day + "/daily.index.optimized", std::string(40, '\0'));
  storetest::WriteFile(day + "/c.pcap.index.optimized.tmp", std::string(40, '\0'));
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  ASSERT_TRUE(f->Index().ok());
  ASSERT_TRUE(f->Refresh().ok());
  auto docs = f->Documents("CU1");
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(*docs, std::vector<std::string>{day + "/a.pcap.index.optimized"});
}

}  // namespace

namespace {


// Each run is checked against the records the segment holds there: those
// it holds whole are served, the others are left out of size and stream
// alike. A run whose records disagree with it (a damaged segment) makes
// the lookup incomplete, which a run past the segment's end (bytes that
// never reached it) does not.
TEST_F(FSFinderTest, RunsAreCheckedAgainstTheRecordsTheirSegmentHolds) {
  struct Case {
    const char* name;
    std::string bytes;  // the run's bytes in the segment
    int64_t length;     // what the index says of it
    bool served;
    bool damaged;
  };
  const std::string two = Record(40) + Record(10);
  const std::vector<Case> cases = {
      {"TwoRecordsFillingTheRun", two, static_cast<int64_t>(two.size()), true, false},
      // Past the snap length of the segment's header, as the writer takes it.
      {"ALargeCapture", Record(100000), 16 + 100000, true, false},
      {"ACaptureAboveWhatReadersTake", RecordHeader(262145) + std::string(9000, 'x'), 16 + 262145, false, true},
      {"ARecordPastTheRunsEnd", two, static_cast<int64_t>(two.size()) - 4, false, true},
      {"RecordsEndingShortOfTheRun", two + "xyz", static_cast<int64_t>(two.size()) + 3, false, true},
      {"RandomBytes", std::string("\x13\x07\xa4\x91\xfe\xff\x01\x80\x11\x22\x33\x44", 12) +
                          std::string(306, '\xee'), 318, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(day);
    std::filesystem::create_directories(day);
    // CGOOD's run before and after the run looked at; CPAST's run lies past
    // the segment's end.
    const std::string good = Record(30, 'g');
    const std::string seg = base::JoinPaths(day, "a.pcap");
    storetest::WriteFile(seg, PcapSegment(good + c.bytes + good));
    const int64_t at = 24 + static_cast<int64_t>(good.size());
    auto w = indexer::NewBinaryIndexWriter(seg + ".index", 0);
    ASSERT_TRUE((*w)->AddUID("CGOOD", {seg, 24, static_cast<int64_t>(good.size())}).ok());
    ASSERT_TRUE((*w)->AddUID("CRUN", {seg, at, c.length}).ok());
    const int64_t after = at + static_cast<int64_t>(c.bytes.size());
    ASSERT_TRUE((*w)->AddUID("CRUN", {seg, after, static_cast<int64_t>(good.size())}).ok());
    ASSERT_TRUE((*w)->AddUID("CPAST", {seg, 1 << 20, static_cast<int64_t>(good.size())}).ok());
    ASSERT_TRUE((*w)->Close().ok());
    storetest::WriteFile(seg + ".index.opened", "");
    auto f = std::make_shared<retrieval::FSFinder>(cfg);
    ASSERT_TRUE(f->Refresh().ok());

    const std::string hdr = vfs::PCAPGlobalHeader();
    const std::string want = hdr + (c.served ? c.bytes.substr(0, static_cast<size_t>(c.length)) : "") + good;
    EXPECT_EQ(f->GetUIDSizeBytes("CRUN"), static_cast<int64_t>(want.size()));
    std::optional<base::Error> err;
    EXPECT_EQ(ReadStream(**f->GetFile("CRUN"), &err), want);
    // Served what it holds; a reader to the end learns what was left out.
    EXPECT_EQ(err.has_value(), c.damaged);
    if (err) {
      EXPECT_NE(err->Message().find("holds other bytes than the records its index names"), std::string::npos)
          << err->Message();
    }
    EXPECT_EQ(ReadStream(**f->GetFile("CGOOD"), &err), hdr + good);
    EXPECT_FALSE(err.has_value());
    // Bytes that never reached the segment: as if never stored.
    auto past = f->GetUIDSize("CPAST");
    ASSERT_TRUE(past.ok());
    EXPECT_EQ(*past, 0);
  }
}

// A UID whose only run lies in a damaged segment is no UID the store does
// not hold: its lookup is an error, not 0.
TEST_F(FSFinderTest, AUIDWhoseRecordsAreAllDamagedIsAnErrorNotNotFound) {
  const std::string seg = base::JoinPaths(day, "a.pcap");
  storetest::WriteFile(seg, PcapSegment(std::string(200, '\xee')));
  auto w = indexer::NewBinaryIndexWriter(seg + ".index", 0);
  ASSERT_TRUE((*w)->AddUID("CRUN", {seg, 24, 100}).ok());
  ASSERT_TRUE((*w)->Close().ok());
  // The index is still being written: its last record is not whole yet,
  // and names nothing that a lookup misses.
  std::ofstream(seg + ".index", std::ios::app) << "CNONE\0\0\0";
  storetest::WriteFile(seg + ".index.opened", "");
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  ASSERT_TRUE(f->Refresh().ok());
  EXPECT_EQ(f->GetUIDSizeBytes("CRUN"), 0);
  auto size = f->GetUIDSize("CRUN");
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().Message(),
            "the segment " + seg + " holds other bytes than the records its index names there");
  auto none = f->GetUIDSize("CNONE");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
}

// A sorted index that is there but cannot be read (its segment's index
// gone, so that nothing else holds its records) leaves the lookup
// incomplete: what the others hold is served, and a UID found nowhere
// else is an error rather than not found.
TEST_F(FSFinderTest, AnUnreadableSortedIndexLeavesTheLookupIncomplete) {
  Segment("a.pcap", 400, {{"CU1", 24, 100}, {"CU2", 200, 50}}, true);
  Segment("b.pcap", 400, {{"CU1", 24, 60}}, true);
  auto f = std::make_shared<retrieval::FSFinder>(cfg);
  ASSERT_TRUE(f->Index().ok());
  const std::string idx = day + "/a.pcap.index.optimized";
  std::filesystem::remove(day + "/a.pcap.index");
  std::filesystem::remove(idx);
  std::filesystem::create_directory(idx);
  ASSERT_TRUE(f->Refresh().ok());
  auto cu2 = f->GetUIDSize("CU2");
  ASSERT_FALSE(cu2.ok());
  EXPECT_NE(cu2.error().Message().find("the sorted index " + idx + " cannot be read"), std::string::npos)
      << cu2.error().Message();
  EXPECT_EQ(*f->GetUIDSize("CU1"), 24 + 60);
  std::optional<base::Error> err;
  std::string b = storetest::ReadFile(day + "/b.pcap");
  EXPECT_EQ(ReadStream(**f->GetFile("CU1"), &err), vfs::PCAPGlobalHeader() + b.substr(24, 60));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message().find("cannot be read"), std::string::npos);
  // Gone by retention: only missing, the lookup complete.
  std::filesystem::remove(idx);
  EXPECT_EQ(*f->GetUIDSize("CU2"), 0);
  EXPECT_EQ(ReadStream(**f->GetFile("CU1"), &err), vfs::PCAPGlobalHeader() + b.substr(24, 60));
  EXPECT_FALSE(err.has_value());
}

// A day whose database cannot be opened is searched through its sorted
// indexes; the background task sets the damaged database aside and builds
// it again from them, and the other days are indexed meanwhile.
TEST_F(FSFinderTest, DamagedDayDatabaseIsServedFromItsSortedIndexesAndBuiltAgain) {
  const std::string db = day + "/day.index.pdb";
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  auto current = [&] {
    std::string name = storetest::ReadFile(db + "/CURRENT");
    return db + "/" + name.substr(0, name.find('\n'));
  };
  auto garbage = [](const std::string& path) {
    std::string junk(std::filesystem::file_size(path), '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
    storetest::WriteFile(path, junk);
  };
  const std::vector<Case> cases = {
      {"CurrentOverwritten", [&] { storetest::WriteFile(db + "/CURRENT", "not a manifest name"); }},
      {"ManifestCut", [&] { std::filesystem::resize_file(current(), 10); }},
      {"EveryFileGarbage",
       [&] {
         for (const auto& e : std::filesystem::directory_iterator(db)) {
           if (e.is_regular_file() && e.file_size() > 0) garbage(e.path());
         }
       }},
      {"AFileInItsPlace",
       [&] {
         std::filesystem::remove_all(db);
         storetest::WriteFile(db, "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.path());
    std::filesystem::create_directories(day);
    Segment("a.pcap", 400, {{"CU1", 24, 100}, {"CU2", 200, 50}}, true);
    Segment("b.pcap", 400, {{"CU1", 24, 60}}, true);
    {
      auto f = std::make_shared<retrieval::FSFinder>(cfg);
      ASSERT_TRUE(f->Index().ok());
      ASSERT_TRUE(f->Refresh().ok());
    }
    c.damage();
    ASSERT_FALSE(uidindex::New(db, cfg.UIDStore).ok());

    auto f = std::make_shared<retrieval::FSFinder>(cfg);
    ASSERT_TRUE(f->Refresh().ok());
    EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 24 + 100 + 60);
    EXPECT_EQ(*f->GetUIDSize("CU2"), 24 + 50);
    EXPECT_EQ(*f->GetUIDSize("CU3"), 0);  // every index of the day was searched
    // Another day, sorted meanwhile, is indexed by the full pass all the same.
    std::string day2 = tmp / "2024-03-02";
    std::filesystem::create_directories(day2);
    std::swap(day, day2);
    Segment("c.pcap", 400, {{"CU1", 24, 30}}, true);
    std::swap(day, day2);
    ASSERT_TRUE(f->Index().ok());

    EXPECT_EQ(f->RebuildDamaged(), 1);
    // The new day is found by a refresh.
    ASSERT_TRUE(f->Refresh().ok());
    EXPECT_TRUE(std::filesystem::exists(uidindex::SetAsideName(db)));
    EXPECT_EQ(f->GetUIDSizeBytes("CU1"), 24 + 100 + 60 + 30);
    EXPECT_EQ(f->GetUIDSizeBytes("CU2"), 24 + 50);
    auto docs = f->Documents("CU2");
    ASSERT_TRUE(docs.ok());
    EXPECT_EQ(*docs, std::vector<std::string>{day + "/a.pcap.index.optimized"});
    EXPECT_EQ(f->RebuildDamaged(), 0);
    // A second process finds the day's database whole.
    auto g = std::make_shared<retrieval::FSFinder>(cfg);
    ASSERT_TRUE(g->Refresh().ok());
    EXPECT_EQ(g->GetUIDSizeBytes("CU1"), 24 + 100 + 60 + 30);
  }
}

}  // namespace

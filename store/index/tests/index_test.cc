/*
 * Checks the binary index through real files in a temporary directory: writers obtained by
 * strategy name, the markers and locks they hold, and readers chosen by file name. Expected bytes
 * come from Records, so files are compared whole, and ReadAll turns a reader's records back into
 * the same Rec values. Several tests make a sorted copy with Optimize and put the same questions
 * to the unsorted and the sorted reader. Two tests fork a child that exits without closing, to
 * leave behind what a killed writer would.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/binary.h"
#include "index/index.h"
#include "tests/tempdir.h"
#include "vfs/file.h"

namespace {

using indexer::Location;
using storetest::Exists;
using storetest::ReadFile;
using storetest::TempDir;

// One index record without its segment, which the index's own path supplies.
struct Rec {
  std::string uid;
  int64_t off, len;
  bool operator==(const Rec&) const = default;
};

// Lets gtest print the values when a comparison of records fails.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "(" << r.uid << "," << r.off << "," << r.len << ")";
}

// Encodes the records back to back with nothing before, between or after them, so the result
// serves both as a file's content and as the bytes expected of one.
std::string Records(const std::vector<Rec>& recs) {
  std::string out;
  uint8_t buf[indexer::kRecordSize];
  for (const auto& r : recs) {
    EXPECT_TRUE(indexer::EncodeRecord(r.uid, r.off, r.len, buf));
    out.append(reinterpret_cast<char*>(buf), sizeof buf);
  }
  return out;
}

// Collects records until ForEach ends. With a status pointer the caller gets the outcome and may
// expect an error, and the records read before it are still returned; without one, an error fails
// the test.
std::vector<Rec> ReadAll(indexer::Reader& r, base::Status* status = nullptr) {
  std::vector<Rec> got;
  base::Status s = r.ForEach([&](const indexer::IndexLocation& l) {
    got.push_back({std::string(l.UIDText()), l.Offset, l.Length});
    return base::Ok();
  });
  if (status) *status = s;
  else EXPECT_TRUE(s.ok()) << s.error().Message();
  return got;
}

// Gives each test a directory of its own, while the registry is shared by the process;
// registration is therefore repeated for each test and has to bear that.
class Index : public ::testing::Test {
 protected:
  void SetUp() override { indexer::RegisterIndexKinds(); }
  TempDir dir_;
};

TEST_F(Index, GetReaderChoosesByName) {
  // The files are empty, so the name alone can decide which reader comes back.
  std::string seg = dir_ / "rull.x_00.pcap";
  storetest::WriteFile(seg + ".index", "");
  storetest::WriteFile(seg + ".index.optimized", "");
  storetest::WriteFile(dir_ / "day.index.optimized", "");
  {
    auto r = indexer::GetReader(seg + ".index");
    ASSERT_TRUE(r.ok());
    EXPECT_NE(dynamic_cast<indexer::BinaryIndexReader*>(r->get()), nullptr);
    EXPECT_EQ((*r)->String(), seg + ".index");
  }
  {
    auto r = indexer::GetReader(seg + ".index.optimized");
    ASSERT_TRUE(r.ok());
    EXPECT_NE(dynamic_cast<indexer::BinarySortedIndexReader*>(r->get()), nullptr);
  }
  // None of these files exists, yet the error speaks of the type: the name is judged before the
  // file is opened. The fixture does not call RegisterMultiIndexKind, so "daily.index.optimized"
  // has no reader here either.
  for (const std::string& name : {seg, dir_ / "day.noop", dir_ / "daily.index.optimized"}) {
    auto r = indexer::GetReader(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Message(), "Unknown index type: " + name);
  }
  // This name is of a known kind, so the lookup gets as far as opening the file, and the missing
  // file gives another error.
  auto missing = indexer::GetReader(dir_ / "none.pcap.index");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("Failed opening: ", 0), 0u) << missing.error().Message();
}

TEST_F(Index, StrategiesByName) {
  struct Case {
    std::string name, err;
  } cases[] = {
      {"segmented", ""},
      {"noop", ""},
      {"Segmented", "Unknown strategy: Segmented. Expected [segmented, daily]"},
      {"daily", "Unknown indexer type: sqlite"},
      {"", "Unknown strategy: . Expected [segmented, daily]"},
  };
  // Names are matched by case, so "Segmented" is unknown. "daily" is an accepted strategy but
  // fails a step later, because the index kind it asks for is not registered here.
  for (const auto& c : cases) {
    auto w = indexer::GetStrategy(c.name, false, 4096);
    if (c.err.empty()) {
      EXPECT_TRUE(w.ok()) << c.name;
    } else {
      ASSERT_FALSE(w.ok()) << c.name;
      EXPECT_EQ(w.error().Message(), c.err);
    }
  }
  auto dio = indexer::GetStrategy("segmented", true, 4096);
  EXPECT_TRUE(dio.ok());
  // The refusal comes from the kind itself, which writes but does not read; that x.index does not
  // exist plays no part.
  auto reader = indexer::Get("dio_binary")->GetReader("x.index");
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().Message(), "DioBinaryIndexFactory does not support reading");
}

TEST_F(Index, SegmentedWriterKeepsAMarkerWhileEachIndexIsOpen) {
  auto w = indexer::GetStrategy("segmented", false, 4096);
  ASSERT_TRUE(w.ok());
  std::string s = dir_ / "s.pcap", t = dir_ / "t.pcap";
  ASSERT_TRUE((*w)->AddUID("CAAAAAA", {s, 24, 100}).ok());
  EXPECT_TRUE(Exists(s + ".index"));
  EXPECT_TRUE(Exists(s + ".index.opened"));
  ASSERT_TRUE((*w)->AddUID("CBBBBBB", {s, 124, 10}).ok());
  // The writer has one index open at a time: the first location in t closes s's index, which puts
  // its records on disk and removes its marker. The marker of t then stands until Close.
  ASSERT_TRUE((*w)->AddUID("CAAAAAA", {t, 24, 5}).ok());
  EXPECT_FALSE(Exists(s + ".index.opened"));
  EXPECT_EQ(ReadFile(s + ".index"), Records({{"CAAAAAA", 24, 100}, {"CBBBBBB", 124, 10}}));
  EXPECT_TRUE(Exists(t + ".index.opened"));
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_FALSE(Exists(t + ".index.opened"));
  EXPECT_EQ(ReadFile(t + ".index"), Records({{"CAAAAAA", 24, 5}}));
  // A second Close finds nothing open and succeeds.
  EXPECT_TRUE((*w)->Close().ok());
}

TEST_F(Index, ExistingMarkerIsLeftAndRemovedAtClose) {
  auto w = indexer::GetStrategy("segmented", false, 4096);
  std::string s = dir_ / "s.pcap";
  storetest::WriteFile(s + ".index.opened", "keep");
  ASSERT_TRUE((*w)->AddUID("CAAAAAA", {s, 24, 1}).ok());
  // A marker already there is taken over without being truncated, so its old content shows until
  // the close removes the file.
  EXPECT_EQ(ReadFile(s + ".index.opened"), "keep");
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_FALSE(Exists(s + ".index.opened"));
}

// The marker tells a live writer from a dead one by the writer's lock on it.
TEST_F(Index, MarkerIsLiveWhileItsWriterRunsAndStaleOnceItDied) {
  std::string s = dir_ / "s.pcap", t = dir_ / "t.pcap";
  EXPECT_EQ(indexer::GetMarkerState(s + ".index.opened"), indexer::MarkerState::Absent);
  auto w = indexer::GetStrategy("segmented", false, 4096);
  ASSERT_TRUE((*w)->AddUID("CAAAAAA", {s, 24, 1}).ok());
  EXPECT_EQ(indexer::GetMarkerState(s + ".index.opened"), indexer::MarkerState::Live);
  // A marker whose writer still runs is refused, and the file has to be there afterwards.
  EXPECT_FALSE(indexer::RemoveStaleMarker(s + ".index.opened"));
  EXPECT_TRUE(Exists(s + ".index.opened"));

  // A writer killed while it writes leaves its marker behind, unheld.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit runs no destructors, so the child's writer is not closed: its lock goes with the process
  // while its marker stays. Status 1 tells the parent that the child could not set up its writer.
  if (child == 0) {
    auto dying = indexer::GetStrategy("segmented", false, 4096);
    if (!dying.ok() || !(*dying)->AddUID("CBBBBBB", {t, 24, 1}).ok()) ::_exit(1);
    ::_exit(0);  // no close: as after kill -9
  }
  int status = 0;
  // The marker may be judged only once the child is gone; until then its lock could still be held
  // and the state would read Live.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(Exists(t + ".index.opened"));
  EXPECT_EQ(indexer::GetMarkerState(t + ".index.opened"), indexer::MarkerState::Stale);
  EXPECT_TRUE(indexer::RemoveStaleMarker(t + ".index.opened"));
  EXPECT_FALSE(Exists(t + ".index.opened"));
  // Removing the marker leaves the dead writer's index in place.
  EXPECT_TRUE(Exists(t + ".index"));

  // The child was forked while this writer was open and so had copies of its descriptors; their
  // closing at the child's exit must not cost the parent its hold on s.
  EXPECT_EQ(indexer::GetMarkerState(s + ".index.opened"), indexer::MarkerState::Live);
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ(indexer::GetMarkerState(s + ".index.opened"), indexer::MarkerState::Absent);
}

// A writer's index is held for as long as it has it open, also once its
// marker was removed by hand, and in this process too; a writer that died
// holds nothing, and neither does a closed index.
TEST_F(Index, AnIndexIsHeldWhileItsWriterHasItOpenWhateverItsMarker) {
  for (bool directIO : {false, true}) {
    SCOPED_TRACE(directIO ? "direct I/O" : "buffered");
    // A directory for each round, because a writer refuses an index that already exists and the
    // second round uses the same names.
    TempDir dir;
    // The direct I/O round needs a file system that supports it; elsewhere the round is passed
    // over and the buffered one still counts.
    if (directIO && !vfs::DirectIOAlignment(dir.path()).ok()) continue;
    std::string s = dir / "s.pcap", t = dir / "t.pcap";
    auto w = indexer::GetStrategy("segmented", directIO, 4096);
    ASSERT_TRUE((*w)->AddUID("CAAAAAA", {s, 24, 1}).ok());
    EXPECT_TRUE(indexer::IndexHeld(s + ".index"));
    EXPECT_TRUE(indexer::IndexLocked(s + ".index"));
    // With the marker gone, the answer below can come from the index file alone.
    ASSERT_EQ(::unlink((s + ".index.opened").c_str()), 0);
    EXPECT_TRUE(indexer::IndexHeld(s + ".index"));
    // Looking does not take the lock: the writer goes on and closes.
    ASSERT_TRUE((*w)->AddUID("CAAAAAA", {s, 25, 1}).ok());
    // Going on to t closes the index of s and so releases it, although its marker was already
    // missing.
    ASSERT_TRUE((*w)->AddUID("CAAAAAA", {t, 24, 1}).ok());
    EXPECT_FALSE(indexer::IndexHeld(s + ".index"));
    EXPECT_TRUE(indexer::IndexHeld(t + ".index"));

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    std::string u = dir / "u.pcap";
    // The child unlinks its own marker before it exits, so that the parent's check below rests on
    // the lock of the index and not on a stale marker.
    if (child == 0) {
      auto dying = indexer::GetStrategy("segmented", directIO, 4096);
      if (!dying.ok() || !(*dying)->AddUID("CBBBBBB", {u, 24, 1}).ok()) ::_exit(1);
      ::unlink((u + ".index.opened").c_str());
      ::_exit(0);  // no close: as after kill -9
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(indexer::IndexHeld(u + ".index"));
    ASSERT_TRUE((*w)->Close().ok());
    EXPECT_FALSE(indexer::IndexHeld(t + ".index"));
    // An index that does not exist counts as not held, not as an error.
    EXPECT_FALSE(indexer::IndexHeld(dir / "none.pcap.index"));
  }
}

// A sorted copy holds all of its index when the index's last record lies in
// one of its runs; one made before the index had grown does not.
TEST_F(Index, SortedCopyHoldsAllOfItsIndexOrNot) {
  // The last two CB runs touch (39 + 7 = 46), so a sorted copy merges them into CB (39, 10). The
  // first CB run ends at 34 and stays apart.
  const std::vector<Rec> recs = {{"CB", 24, 10}, {"CA", 34, 5}, {"CB", 39, 7}, {"CB", 46, 3}, {"CC", 49, 8}};
  // Zeros that bring the 200 bytes of five 40-byte records up to 8192, as block padding would.
  const std::string pad(2 * 4096 - 40 * 5, '\0');
  struct Case {
    const char* name;
    std::string index;  // the index's bytes now
    size_t sortedFrom;  // the records the copy was made of
    bool whole;
  };
  // The index's last record decides. With four records it is CB (46, 3), which lies within the
  // copy's CB (39, 10); with five it is CC (49, 8), which a copy made of four lacks. Zero padding
  // and the six bytes "CDpart" are no records and do not count, and an index without records is
  // held by an empty copy.
  const std::vector<Case> cases = {
      {"MadeOfAll", Records(recs), 5, true},
      {"MadeOfAllButTheLast", Records(recs), 4, false},
      {"LastMergedIntoARunOfItsUID", Records({recs.begin(), recs.begin() + 4}), 4, true},
      {"MadeOfHalf", Records(recs), 2, false},
      {"PaddedEnd", Records(recs) + pad, 5, true},
      {"PartialRecordAtTheEnd", Records(recs) + "CDpart", 5, true},
      {"EmptyIndex", "", 0, true},
      {"OnlyPadding", pad, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / "s.pcap.index";
    // First the index is written as it was when the copy was made and is sorted; then its present
    // bytes replace it. That order lets the copy lag behind its index.
    storetest::WriteFile(path, Records({recs.begin(), recs.begin() + static_cast<long>(c.sortedFrom)}));
    ASSERT_TRUE((*indexer::GetReader(path))->Optimize(path + ".optimized").ok());
    storetest::WriteFile(path, c.index);
    auto whole = indexer::SortedCopyHoldsAll(path, path + ".optimized");
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    EXPECT_EQ(*whole, c.whole);
  }
  std::string path = dir_ / "s.pcap.index";
  storetest::WriteFile(path, Records(recs));
  // The last round left an empty copy, so this one is the single byte "C": no whole record, and
  // hence not the index's last one.
  storetest::WriteFile(path + ".optimized", ReadFile(path + ".optimized") + "C");
  EXPECT_FALSE(*indexer::SortedCopyHoldsAll(path, path + ".optimized"));
  // A missing copy or a missing index is reported as an error, which callers can tell from a plain
  // "no".
  EXPECT_FALSE(indexer::SortedCopyHoldsAll(dir_ / "s.pcap.index", dir_ / "none.optimized").ok());
  EXPECT_FALSE(indexer::SortedCopyHoldsAll(dir_ / "none.index", dir_ / "s.pcap.index.optimized").ok());
}

TEST_F(Index, IdleWriterTouchesNothing) {
  auto w = indexer::GetStrategy("segmented", false, 4096);
  // No index is open yet, so flushing and closing, even twice, have nothing to do and must still
  // succeed.
  ASSERT_TRUE((*w)->Flush().ok());
  ASSERT_TRUE((*w)->Close().ok());
  ASSERT_TRUE((*w)->Close().ok());
  // Locations that name no segment or no bytes open no index.
  ASSERT_TRUE((*w)->AddUID("CAAAAAA", {"", 0, 0}).ok());
  // A segment is named here but the length is zero, so there is nothing to index and neither file
  // may appear.
  ASSERT_TRUE((*w)->AddUID("CAAAAAA", {dir_ / "s.pcap", 24, 0}).ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_FALSE(Exists(dir_ / "s.pcap.index"));
  EXPECT_FALSE(Exists(dir_ / "s.pcap.index.opened"));
  EXPECT_FALSE(Exists(dir_ / ".index"));
}

// Sees what exists at the moment the index file is created.
class ProbingFactory : public indexer::BinaryIndexFactory {
 public:
  bool markerSeen = false;
  // Makes GetWriter fail after it has looked for the marker and before it creates a file.
  bool fail = false;
  base::Result<std::unique_ptr<indexer::Writer>> GetWriter(const std::string& path) override {
    // Looked up before the base class makes the index, so a true value proves that the marker came
    // first. Were the index made first, a crash between the two steps would leave an open index
    // without its marker.
    markerSeen = Exists(path + ".opened");
    if (fail) return base::Error("no space left");
    return BinaryIndexFactory::GetWriter(path);
  }
};

TEST_F(Index, MarkerPrecedesIndexAndGoesWhenIndexCannotBeMade) {
  auto f = std::make_shared<ProbingFactory>();
  indexer::SegmentedIndexWriter w(f);
  std::string s = dir_ / "s.pcap";
  ASSERT_TRUE(w.AddUID("CAAAAAA", {s, 24, 1}).ok());
  EXPECT_TRUE(f->markerSeen);
  ASSERT_TRUE(w.Close().ok());

  // From here on the index cannot be made. The marker set ahead of it has to be taken back, or t
  // would pass for a segment whose index was left open.
  f->fail = true;
  std::string t = dir_ / "t.pcap";
  base::Status st = w.AddUID("CAAAAAA", {t, 24, 1});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Error adding UID: no space left");
  EXPECT_FALSE(Exists(t + ".index.opened"));
  EXPECT_FALSE(Exists(t + ".index"));
}

TEST_F(Index, AnExistingIndexIsNeverTruncated) {
  std::string s = dir_ / "s.pcap";
  std::string old = Records({{"CAAAAAA", 24, 7}});
  storetest::WriteFile(s + ".index", old);
  auto w = indexer::GetStrategy("segmented", false, 4096);
  // Creating the index fails because the file exists, and the error keeps that kind through its
  // added prefix. The old bytes stay, and no marker remains from the attempt.
  base::Status st = (*w)->AddUID("CBBBBBB", {s, 24, 1});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("Error adding UID: Failed to open index: ", 0), 0u)
      << st.error().Message();
  EXPECT_TRUE(st.error().Is(base::ErrorKind::Exists));
  EXPECT_EQ(ReadFile(s + ".index"), old);
  EXPECT_FALSE(Exists(s + ".index.opened"));
}

TEST_F(Index, NoopStrategyWritesNothing) {
  auto w = indexer::GetStrategy("noop", false, 0);
  ASSERT_TRUE(w.ok());
  // Neither day directory exists, so the calls succeed only because nothing is opened, and the
  // empty directory at the end confirms it.
  ASSERT_TRUE((*w)->AddUID("CAAAAAA", {dir_ / "2024-01-01/s.pcap", 24, 1}).ok());
  ASSERT_TRUE((*w)->AddUID("CAAAAAA", {dir_ / "2024-01-02/s.pcap", 24, 1}).ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(Index, RecordsHoldTheWholeUIDField) {
  std::string u32(32, 'U'), u33 = u32 + "X";
  std::string path = dir_ / "s.pcap.index";
  {
    auto w = indexer::NewBinaryIndexWriter(path, 0);
    ASSERT_TRUE(w.ok());
    // The locations name no segment, since this index belongs to a single one; the reader later
    // derives "s.pcap" from the path "s.pcap.index".
    ASSERT_TRUE((*w)->AddUID(u32, {"", 24, 1}).ok());
    // Offset 26 leaves a gap of one byte after the run at 24, which ends at 25. Both are stored
    // under the same 32 bytes, and without the gap the sorted copy would merge them into one hit.
    ASSERT_TRUE((*w)->AddUID(u33, {"", 26, 1}).ok());
    ASSERT_TRUE((*w)->AddUID("CShort", {"", 27, 3}).ok());
    ASSERT_TRUE((*w)->AddUID("CShortLonger", {"", 30, 4}).ok());
    // An offset of 2^32 does not fit a record. It is refused without leaving anything in the file,
    // as the size of exactly four records below shows.
    base::Status big = (*w)->AddUID("CShort", {"", int64_t{1} << 32, 1});
    EXPECT_FALSE(big.ok());
    ASSERT_TRUE((*w)->Close().ok());
  }
  std::string raw = ReadFile(path);
  ASSERT_EQ(raw.size(), 4 * indexer::kRecordSize);
  EXPECT_EQ(raw.substr(0, 32), u32);
  EXPECT_EQ(raw.substr(40, 32), u32);  // 33 bytes are cut to 32
  EXPECT_EQ(raw.substr(80, 8), std::string("CShort\0\0", 8));

  std::string sorted = dir_ / "s.pcap.index.optimized";
  auto stream = indexer::GetReader(path);
  ASSERT_TRUE((*stream)->Optimize(sorted).ok());
  auto opt = indexer::GetReader(sorted);
  ASSERT_TRUE(opt.ok());
  for (indexer::Reader* r : {stream->get(), opt->get()}) {
    // Searching for the 32-byte UID finds both records, the cut one included. The 33-byte form
    // finds none, because a query is not cut to the field's width.
    EXPECT_EQ(r->FindUID(u32).locations.size(), 2u) << r->String();
    EXPECT_TRUE(r->FindUID(u33).locations.empty());
    // The whole padded field has to match, so "CShortLonger" is no hit for "CShort".
    auto shortHits = r->FindUID("CShort").locations;
    ASSERT_EQ(shortHits.size(), 1u);
    EXPECT_EQ(shortHits[0], (Location{dir_ / "s.pcap", 27, 3}));
  }
}

TEST_F(Index, OptimizeMergesRunsAndSorts) {
  std::string path = dir_ / "s.pcap.index";
  storetest::WriteFile(path, Records({{"A", 24, 100}, {"A", 124, 50}, {"B", 174, 10}, {"A", 184, 5}}));
  auto r = indexer::GetReader(path);
  ASSERT_TRUE((*r)->Optimize(path + ".optimized").ok());
  // The first two runs of A touch (24 + 100 = 124) and become one of 150 bytes that ends at 174.
  // The third starts at 184, after the ten bytes of B, and stays separate.
  EXPECT_EQ(ReadFile(path + ".optimized"), Records({{"A", 24, 150}, {"A", 184, 5}, {"B", 174, 10}}));
  auto sorted = indexer::GetReader(path + ".optimized");
  base::Status again = (*sorted)->Optimize(dir_ / "x");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "Already optimized");
}

TEST_F(Index, EmptyIndex) {
  std::string path = dir_ / "s.pcap.index";
  storetest::WriteFile(path, "");
  auto r = indexer::GetReader(path);
  EXPECT_TRUE(ReadAll(**r).empty());
  EXPECT_TRUE((*r)->FindUID("CAAAAAA").locations.empty());
  // Sorting nothing gives an empty file, which has to open as a valid index without records.
  ASSERT_TRUE((*r)->Optimize(path + ".optimized").ok());
  EXPECT_EQ(ReadFile(path + ".optimized"), "");
  auto s = indexer::GetReader(path + ".optimized");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(ReadAll(**s).empty());
  EXPECT_TRUE((*s)->FindUID("CAAAAAA").locations.empty());
}

TEST_F(Index, PartialLastRecord) {
  std::vector<Rec> recs = {{"B", 24, 1}, {"A", 25, 2}};
  std::string path = dir_ / "s.pcap.index";
  storetest::WriteFile(path, Records(recs) + "CPARTIAL");
  auto r = indexer::GetReader(path);
  base::Status st;
  // Both whole records are handed out before the eight stray bytes are reported as an unexpected
  // end.
  EXPECT_EQ(ReadAll(**r, &st), recs);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::UnexpectedEnd()));
  // Optimize takes the same partial record for the end of the index and succeeds with the whole
  // ones.
  ASSERT_TRUE((*r)->Optimize(path + ".optimized").ok());
  EXPECT_EQ(ReadFile(path + ".optimized"), Records({{"A", 25, 2}, {"B", 24, 1}}));
  // A sorted copy with a partial tail never reports it.
  storetest::WriteFile(path + ".optimized", Records({{"A", 25, 2}}) + "CPART");
  auto s = indexer::GetReader(path + ".optimized");
  EXPECT_EQ(ReadAll(**s), (std::vector<Rec>{{"A", 25, 2}}));
}

TEST_F(Index, FindRangeComparesPaddedFieldsWithBareBounds) {
  std::vector<Rec> recs = {{"CAAAAA", 24, 1}, {"CBBBBB", 25, 1}, {"\x7f" "ZZZZZ", 26, 1}, {"~AAAAA", 27, 1}};
  std::string path = dir_ / "s.pcap.index";
  storetest::WriteFile(path, Records(recs));
  auto stream = indexer::GetReader(path);
  ASSERT_TRUE((*stream)->Optimize(path + ".optimized").ok());
  auto sorted = indexer::GetReader(path + ".optimized");
  for (indexer::Reader* r : {stream->get(), sorted->get()}) {
    std::vector<int64_t> hits;
    auto collect = [&](const Location& l) {
      hits.push_back(l.Offset);
      return base::Ok();
    };
    // The stored field is "CAAAAA" followed by NULs and so compares above the bare bound of the
    // same letters. A range from a UID to itself is therefore empty.
    ASSERT_TRUE(r->FindRange("CAAAAA", "CAAAAA", collect).ok());
    EXPECT_TRUE(hits.empty()) << r->String();
    ASSERT_TRUE(r->FindRange("", "\x7e", collect).ok());
    // Sorted so that the comparison does not depend on the order in which a reader reports its
    // hits.
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, (std::vector<int64_t>{24, 25})) << r->String();  // "~AAAAA" lies above "~"
    hits.clear();
    // "CBBBBB" lies between the bounds, while "CAAAAA" sorts below "CB" and the other two above
    // "CC".
    ASSERT_TRUE(r->FindRange("CB", "CC", collect).ok());
    EXPECT_EQ(hits, (std::vector<int64_t>{25}));
  }
}

TEST_F(Index, DumpPrintsOneLinePerRecord) {
  std::string path = dir_ / "s.pcap.index";
  storetest::WriteFile(path, Records({{"CAAAAA", 24, 100}, {"CB", 124, 5}}));
  // Accepts all bytes at once and reports no error, so that the whole dump can be compared as one
  // string.
  struct Sink : base::Writer {
    std::string s;
    base::IOResult Write(base::Bytes d) override {
      s.append(reinterpret_cast<const char*>(d.data()), d.size());
      return {d.size(), std::nullopt};
    }
  } sink;
  auto r = indexer::GetReader(path);
  ASSERT_TRUE((*r)->Dump(sink).ok());
  EXPECT_EQ(sink.s, "CAAAAA 24 100\nCB 124 5\n");
}

// A sorted index of many UIDs answers each lookup like a full scan would,
// reading about log2(n) records.
TEST_F(Index, SortedLookupsAgreeWithAScan) {
  // The seed is fixed, so each run of the test sees the same UIDs and records.
  std::mt19937 rng(7);
  std::vector<std::string> uids;
  for (int i = 0; i < 500; ++i) {
    std::string u = "C";
    // The bound is drawn anew at each step, not once for the loop; the UIDs come out with 5 to 16
    // letters after the "C".
    for (int k = 0; k < 5 + static_cast<int>(rng() % 12); ++k) u += static_cast<char>('A' + rng() % 26);
    uids.push_back(u);
  }
  std::vector<Rec> recs;
  int64_t off = 24;
  // Each record starts where the one before it ends, so two in a row with the same UID are
  // touching runs, which the sorted copy merges.
  for (int i = 0; i < 5000; ++i) {
    const std::string& u = uids[rng() % uids.size()];
    int64_t len = 16 + rng() % 1500;
    recs.push_back({u, off, len});
    off += len;
  }
  std::string path = dir_ / "s.pcap.index";
  storetest::WriteFile(path, Records(recs));
  auto stream = indexer::GetReader(path);
  ASSERT_TRUE((*stream)->Optimize(path + ".optimized").ok());
  auto sorted = indexer::GetReader(path + ".optimized");
  auto* sr = dynamic_cast<indexer::BinarySortedIndexReader*>(sorted->get());
  size_t n = ReadFile(path + ".optimized").size() / indexer::kRecordSize;
  // Each known UID is looked up. Of the added queries, the empty one sorts below all UIDs and
  // "\xff\xff" above them, which sends the search to either end of the file.
  std::vector<std::string> queries = uids;
  queries.push_back("CNOSUCHUID");
  queries.push_back("");
  queries.push_back("\xff\xff");
  for (const auto& q : queries) {
    auto want = (*stream)->FindUID(q);
    // The counter runs on over the reader's life, so the cost of one lookup is a difference.
    uint64_t before = sr->RecordReads();
    auto got = sr->FindUID(q);
    uint64_t reads = sr->RecordReads() - before;
    ASSERT_FALSE(got.err.has_value());
    // The sorted copy merges adjacent runs; compare the bytes covered.
    std::vector<std::pair<int64_t, int64_t>> a, b;
    for (auto& l : want.locations) {
      // For example, (24, 100) followed by (124, 50) becomes (24, 150), as in the sorted copy.
      if (!a.empty() && a.back().first + a.back().second == l.Offset) a.back().second += l.Length;
      else a.push_back({l.Offset, l.Length});
    }
    for (auto& l : got.locations) b.push_back({l.Offset, l.Length});
    EXPECT_EQ(a, b) << q;
    // One read for each halving, one for each hit and four to spare. For n from 4097 to 5000 the
    // logarithm rounds up to 13, so a lookup with two hits may take 19 reads; a scan would far
    // exceed that.
    EXPECT_LE(reads, std::ceil(std::log2(n)) + 4 + b.size()) << q;
  }
}

// Under direct I/O a flush writes every record taken, its last block padded
// with zeros, which readers take for the index's end; the close leaves the
// records alone.
TEST_F(Index, DirectIOWriterFlushWritesEveryRecord) {
  std::string dio = storetest::DirectIODir();
  if (dio.empty()) GTEST_SKIP() << "no directory here takes O_DIRECT (tried $TMPDIR, /tmp, /var/tmp, the build dir)";
  TempDir d(dio);
  // The block size comes from the file system and may differ from the 4096-byte buffer, so the
  // padding expected below is computed from it.
  size_t block = *vfs::DirectIOAlignment(d.path());
  auto f = indexer::Get("dio_binary");
  // The size stays with the factory and applies to the writers made after it is set.
  f->SetWriterBufSize(4096);
  std::string path = d / "s.pcap.index";
  auto w = f->GetWriter(path);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  std::vector<Rec> recs;
  for (int i = 0; i < 250; ++i) {
    recs.push_back({"CUID" + std::to_string(i % 7) + "XX", 24 + i * 10, 10});
    ASSERT_TRUE((*w)->AddUID(recs.back().uid, {"", recs.back().off, recs.back().len}).ok());
    // Flushes come after 1, 102, 103 and 250 records. At 40 bytes each, 102 records take 4080
    // bytes and 103 take 4120, so the middle two fall on either side of the 4096-byte buffer.
    if (i != 0 && i != 101 && i != 102 && i != 249) continue;
    ASSERT_TRUE((*w)->Flush().ok());
    std::string want = Records(recs);
    // The outer remainder keeps a size that already fills its blocks from gaining another one.
    // With blocks of 4096 bytes, 4080 bytes of records are followed by 16 zeros.
    EXPECT_EQ(ReadFile(path), want + std::string((block - want.size() % block) % block, '\0')) << i;
    auto r = indexer::GetReader(path);
    ASSERT_TRUE(r.ok());
    size_t seen = 0;
    // The padding need not be a whole number of records. Those 16 zeros must end the index quietly
    // and not count as a partial record, which would make ForEach fail.
    ASSERT_TRUE((*r)->ForEach([&](const indexer::IndexLocation&) {
      ++seen;
      return base::Ok();
    }).ok());
    EXPECT_EQ(seen, recs.size());
  }
  ASSERT_TRUE((*w)->Close().ok());
  // After the close the file ends with its last record; the zeros of the final block are gone.
  EXPECT_EQ(ReadFile(path), Records(recs));
  // 1000 bytes do not suit direct I/O. The writer is refused, and no index file is left behind.
  f->SetWriterBufSize(1000);
  auto bad = f->GetWriter(d / "t.pcap.index");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(Exists(d / "t.pcap.index"));
}

}  // namespace

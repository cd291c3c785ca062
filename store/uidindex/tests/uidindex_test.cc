#include "uidindex/uidindex.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "index/binary.h"
#include "index/index.h"
#include "tests/tempdir.h"

namespace {

using storetest::TempDir;

struct IdxRun {
  std::string uid;
  int64_t offset;
  int64_t length;
};

// Writes "<dir>/<name>.index" with the runs and its sorted copy
// "<dir>/<name>.index.optimized"; returns the sorted copy's path.
std::string MakeSorted(const std::string& dir, const std::string& name,
                       const std::vector<IdxRun>& runs) {
  const std::string idx = dir + "/" + name + ".index";
  auto w = indexer::NewBinaryIndexWriter(idx, 0);
  EXPECT_TRUE(w.ok());
  for (const auto& r : runs) {
    EXPECT_TRUE((*w)->AddUID(r.uid, {dir + "/" + name, r.offset, r.length}).ok());
  }
  EXPECT_TRUE((*w)->Close().ok());
  auto reader = indexer::GetReader(idx);
  EXPECT_TRUE(reader.ok());
  EXPECT_TRUE((*reader)->Optimize(idx + ".optimized").ok());
  return idx + ".optimized";
}

base::UIDStoreConfiguration Settings() { return {64 << 20, 2 << 20}; }

std::unique_ptr<uidindex::UIDIndexer> Open(const std::string& path) {
  auto db = uidindex::New(path, Settings());
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return std::move(*db);
}

// Reads a raw key with a plain RocksDB handle (the indexer must be closed).
std::string RawGet(const std::string& path, const std::string& key) {
  rocksdb::Options o;
  o.merge_operator = uidindex::NewAppendMergeOperator();
  rocksdb::DB* db = nullptr;
  EXPECT_TRUE(rocksdb::DB::OpenForReadOnly(o, path, &db).ok());
  std::string v;
  rocksdb::Status s = db->Get(rocksdb::ReadOptions(), key, &v);
  delete db;
  return s.ok() ? v : "<absent>";
}

void RawMerge(const std::string& path, const std::string& key, const std::string& value) {
  rocksdb::Options o;
  o.merge_operator = uidindex::NewAppendMergeOperator();
  rocksdb::DB* db = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(o, path, &db).ok());
  ASSERT_TRUE(db->Merge(rocksdb::WriteOptions(), key, value).ok());
  delete db;
}

class UIDIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { indexer::RegisterIndexKinds(); }
  TempDir tmp;
  std::string db = tmp / "2024-03-01/day.index.pdb";
  std::string day = tmp / "2024-03-01";
  void TearDown() override { uidindex::SetIndexStepHookForTest({}); }
};

TEST_F(UIDIndexTest, FirstAndSecondFileGetNumbersAndAppend) {
  std::filesystem::create_directories(day);
  std::string f1 = MakeSorted(day, "a.pcap", {{"CAAAA1", 24, 100}, {"CBBBB2", 124, 10}});
  std::string f2 = MakeSorted(day, "b.pcap", {{"CAAAA1", 24, 60}, {"CCCCC3", 84, 5}});
  {
    auto idx = Open(db);
    ASSERT_TRUE(idx->IndexIndex(f1).ok());
    ASSERT_TRUE(idx->IndexIndex(f2).ok());
    ASSERT_TRUE(idx->IndexIndex(f1).ok());  // already added: nothing changes
    auto both = idx->Lookup("CAAAA1");
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(*both, (std::vector<std::string>{"a.pcap.index.optimized", "b.pcap.index.optimized"}));
    EXPECT_EQ(*idx->Lookup("CCCCC3"), (std::vector<std::string>{"b.pcap.index.optimized"}));
    EXPECT_TRUE(idx->Lookup("nothere")->empty());
    EXPECT_TRUE(*idx->HasDocument("a.pcap.index.optimized"));
    EXPECT_FALSE(*idx->HasDocument("c.pcap.index.optimized"));
    EXPECT_EQ(*idx->DocIDToDocument(7), "");
  }
  EXPECT_EQ(RawGet(db, "DOCUMENT_ID"), "2");
  EXPECT_EQ(RawGet(db, "doc:1"), "a.pcap.index.optimized");
  struct stat st {};
  ASSERT_EQ(::stat(f1.c_str(), &st), 0);
  EXPECT_EQ(RawGet(db, "a.pcap.index.optimized.indexed"),
            std::to_string(st.st_ino) + ":" + std::to_string(st.st_size));
  EXPECT_EQ(RawGet(db, "CAAAA1"), "1 2 ");
  EXPECT_EQ(RawGet(db, "CBBBB2"), "1 ");
  // Lookups after reopening.
  auto again = Open(db);
  EXPECT_EQ(again->Lookup("CAAAA1")->size(), 2u);
  EXPECT_EQ(*again->GetNextDocumentID(), 3);
}

// A sorted index made again in place of one added (from all of an index
// that it was made from part of) is added again: the UIDs the first lacked
// are found in it, each lookup lists it once, and until it is added it
// does not count as in the database. One added before files were told
// apart counts as the file there.
TEST_F(UIDIndexTest, ASortedIndexMadeAgainIsAddedAgain) {
  std::filesystem::create_directories(day);
  const std::string f = MakeSorted(day, "a.pcap", {{"CAAAA1", 24, 100}});
  auto idx = Open(db);
  ASSERT_TRUE(idx->IndexIndex(f).ok());
  EXPECT_TRUE(*idx->HasFile(f));
  const std::string tmpCopy = MakeSorted(tmp.path(), "a.pcap", {{"CAAAA1", 24, 100}, {"CBBBB2", 124, 10}});
  ASSERT_EQ(::rename(tmpCopy.c_str(), f.c_str()), 0);
  EXPECT_FALSE(*idx->HasFile(f));
  EXPECT_TRUE(*idx->HasDocument("a.pcap.index.optimized"));
  EXPECT_TRUE(idx->Lookup("CBBBB2")->empty());
  ASSERT_TRUE(idx->IndexIndex(f).ok());
  EXPECT_TRUE(*idx->HasFile(f));
  EXPECT_EQ(*idx->Lookup("CAAAA1"), std::vector<std::string>{"a.pcap.index.optimized"});
  EXPECT_EQ(*idx->Lookup("CBBBB2"), std::vector<std::string>{"a.pcap.index.optimized"});
  ASSERT_TRUE(idx->IndexIndex(f).ok());  // as it is: nothing changes
  EXPECT_FALSE(*idx->HasFile(day + "/b.pcap.index.optimized"));
  idx.reset();
  EXPECT_EQ(RawGet(db, "DOCUMENT_ID"), "2");
  RawMerge(db, "b.pcap.index.optimized.indexed", "1");
  const std::string g = MakeSorted(day, "b.pcap", {{"CAAAA1", 24, 5}});
  idx = Open(db);
  EXPECT_TRUE(*idx->HasFile(g));
  ASSERT_TRUE(idx->IndexIndex(g).ok());
  idx.reset();
  EXPECT_EQ(RawGet(db, "DOCUMENT_ID"), "2");
}

// A database whose own files are damaged fails to open as Damaged; one that
// cannot be opened for another reason does not. Rebuild swaps a new one in
// only once it is whole, setting the damaged one aside.
TEST_F(UIDIndexTest, DamagedDatabaseIsBuiltAgainAndSwappedInWhole) {
  std::filesystem::create_directories(day);
  std::string f1 = MakeSorted(day, "a.pcap", {{"CAAAA1", 24, 100}, {"CBBBB2", 124, 10}});
  std::string f2 = MakeSorted(day, "b.pcap", {{"CAAAA1", 24, 60}});
  {
    auto idx = Open(db);
    ASSERT_TRUE(idx->IndexIndex(f1).ok());
  }
  storetest::WriteFile(db + "/CURRENT", "garbage");
  auto damaged = uidindex::New(db, Settings());
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(damaged.error().Is(uidindex::Damaged())) << damaged.error().Message();
  auto elsewhere = uidindex::New(tmp / "no-such-day/day.index.pdb", Settings());
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_FALSE(elsewhere.error().Is(uidindex::Damaged())) << elsewhere.error().Message();

  // An index that cannot be added: nothing changes.
  EXPECT_FALSE(uidindex::Rebuild(db, {f1, day + "/gone.pcap.index.optimized"}, Settings()).ok());
  EXPECT_EQ(storetest::ReadFile(db + "/CURRENT"), "garbage");
  EXPECT_FALSE(std::filesystem::exists(db + ".rebuild"));

  ASSERT_TRUE(uidindex::Rebuild(db, {f1, f2}, Settings()).ok());
  EXPECT_EQ(storetest::ReadFile(uidindex::SetAsideName(db) + "/CURRENT"), "garbage");
  EXPECT_FALSE(std::filesystem::exists(db + ".rebuild"));
  {
    auto idx = Open(db);
    EXPECT_EQ(*idx->Lookup("CAAAA1"),
              (std::vector<std::string>{"a.pcap.index.optimized", "b.pcap.index.optimized"}));
  }
  // A path that is no directory at all: damaged too, and set aside as it is.
  std::filesystem::remove_all(db);
  storetest::WriteFile(db, "x");
  auto file = uidindex::New(db, Settings());
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(file.error().Is(uidindex::Damaged())) << file.error().Message();
  ASSERT_TRUE(uidindex::Rebuild(db, {f2}, Settings()).ok());
  EXPECT_EQ(storetest::ReadFile(uidindex::SetAsideName(db)), "x");
  EXPECT_EQ(Open(db)->Lookup("CBBBB2")->size(), 0u);
}

// Every file below `dir` with its size and a hash of its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) {
      out[e.path().string()] = "<dir>";
      continue;
    }
    const std::string bytes = storetest::ReadFile(e.path().string());
    out[e.path().string()] = fmt::format("{} bytes, hash {:x}", bytes.size(), std::hash<std::string>{}(bytes));
  }
  return out;
}

// A database that lost its CURRENT file, or a directory left empty, is
// damaged: no open makes an empty database in its place (which would delete
// its tables), read-write or read-only, and Rebuild sets it aside whole.
TEST_F(UIDIndexTest, ADatabaseWithoutItsCurrentFileIsDamagedAndLeftAsItIs) {
  std::filesystem::create_directories(day);
  std::string f1 = MakeSorted(day, "a.pcap", {{"CAAAA1", 24, 100}, {"CBBBB2", 124, 10}});
  {
    auto idx = Open(db);
    ASSERT_TRUE(idx->IndexIndex(f1).ok());
    ASSERT_TRUE(idx->Finalize().ok());
  }
  std::filesystem::remove(db + "/CURRENT");
  const auto before = Snapshot(db);
  bool tables = false;
  for (const auto& [name, _] : before) tables = tables || name.ends_with(".sst");
  ASSERT_TRUE(tables);
  base::UIDStoreConfiguration reader = Settings();
  reader.ReadOnly = true;
  for (const auto& settings : {Settings(), reader, Settings()}) {
    auto opened = uidindex::New(db, settings);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().Is(uidindex::Damaged())) << opened.error().Message();
    EXPECT_EQ(Snapshot(db), before);
  }
  ASSERT_TRUE(uidindex::Rebuild(db, {f1}, Settings()).ok());
  EXPECT_EQ(Snapshot(uidindex::SetAsideName(db)).size(), before.size());
  EXPECT_EQ(*Open(db)->Lookup("CBBBB2"), (std::vector<std::string>{"a.pcap.index.optimized"}));

  const std::string empty = tmp / "2024-03-02/day.index.pdb";
  std::filesystem::create_directories(empty);
  auto none = uidindex::New(empty, Settings());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(uidindex::Damaged())) << none.error().Message();
  EXPECT_TRUE(std::filesystem::is_empty(empty));
}

// A reader's open changes nothing in the database, also where what was
// written last is still only in the write-ahead log (a read-write open
// would write it out into a new table), and creates none where there is
// none.
TEST_F(UIDIndexTest, AReadOnlyOpenChangesNothingAndCreatesNothing) {
  std::filesystem::create_directories(day);
  std::string f1 = MakeSorted(day, "a.pcap", {{"CAAAA1", 24, 100}});
  std::string f2 = MakeSorted(day, "b.pcap", {{"CAAAA1", 24, 60}, {"CCCCC3", 84, 5}});
  {
    auto idx = Open(db);
    ASSERT_TRUE(idx->IndexIndex(f1).ok());
  }
  const auto before = Snapshot(db);
  base::UIDStoreConfiguration reader = Settings();
  reader.ReadOnly = true;
  {
    auto idx = uidindex::New(db, reader);
    ASSERT_TRUE(idx.ok()) << idx.error().Message();
    EXPECT_TRUE((*idx)->ReadOnly());
    EXPECT_EQ(*(*idx)->Lookup("CAAAA1"), (std::vector<std::string>{"a.pcap.index.optimized"}));
    EXPECT_FALSE((*idx)->IndexIndex(f2).ok());
    EXPECT_FALSE((*idx)->GetNextDocumentID().ok());
  }
  EXPECT_EQ(Snapshot(db), before);

  const std::string missing = tmp / "2024-03-02/day.index.pdb";
  auto none = uidindex::New(missing, reader);
  ASSERT_FALSE(none.ok());
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(tmp / "2024-03-02"));
}

TEST_F(UIDIndexTest, LookupSortsNumericallySkipsJunkAndDeduplicates) {
  std::filesystem::create_directories(day);
  { auto idx = Open(db); }
  RawMerge(db, "doc:1", "one");
  RawMerge(db, "doc:2", "two");
  RawMerge(db, "doc:10", "ten");
  RawMerge(db, "U", "2 10 1 ");
  RawMerge(db, "D", " 2 x 2 1 2 ");
  RawMerge(db, "G", "1 5 ");
  auto idx = Open(db);
  EXPECT_EQ(*idx->Lookup("U"), (std::vector<std::string>{"one", "two", "ten"}));
  EXPECT_EQ(*idx->Lookup("D"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(*idx->Lookup("G"), (std::vector<std::string>{"one", ""}));
}

TEST_F(UIDIndexTest, FullWidthUIDIsStoredUnderAll32Bytes) {
  std::filesystem::create_directories(day);
  const std::string uid32(32, 'Z');
  std::string f = MakeSorted(day, "w.pcap", {{uid32, 24, 10}});
  {
    auto idx = Open(db);
    ASSERT_TRUE(idx->IndexIndex(f).ok());
    EXPECT_EQ(idx->Lookup(uid32)->size(), 1u);
    EXPECT_TRUE(idx->Lookup(uid32.substr(0, 31))->empty());
  }
  EXPECT_EQ(RawGet(db, uid32), "1 ");
}

// A walk that fails part-way (a streaming index ending in half a record)
// leaves no trace: no number used, no UID appended, not marked.
TEST_F(UIDIndexTest, FailedWalkCommitsNothing) {
  std::filesystem::create_directories(day);
  const std::string idxPath = day + "/p.pcap.index";
  {
    auto w = indexer::NewBinaryIndexWriter(idxPath, 0);
    ASSERT_TRUE((*w)->AddUID("CPART1", {"p.pcap", 24, 10}).ok());
    ASSERT_TRUE((*w)->Close().ok());
  }
  storetest::WriteFile(idxPath, storetest::ReadFile(idxPath) + std::string(17, 'x'));
  {
    auto idx = Open(db);
    auto st = idx->IndexIndex(idxPath);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(base::ErrorKind::UnexpectedEnd)) << st.error().Message();
    EXPECT_FALSE(*idx->HasDocument("p.pcap.index"));
  }
  EXPECT_EQ(RawGet(db, "DOCUMENT_ID"), "<absent>");
  EXPECT_EQ(RawGet(db, "CPART1"), "<absent>");
}

// The process dies at each point of adding a file; after a restart the file
// is added (again or not) and every UID names it exactly once.
TEST_F(UIDIndexTest, CrashAtAnyStepNeverListsAFileTwice) {
  std::filesystem::create_directories(day);
  std::string f1 = MakeSorted(day, "a.pcap", {{"CAAAA1", 24, 100}});
  std::string f2 = MakeSorted(day, "b.pcap", {{"CAAAA1", 24, 100}, {"CBBBB2", 124, 50}});
  for (std::string step : {"walked", "committed"}) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(db);
    { auto idx = Open(db); ASSERT_TRUE(idx->IndexIndex(f1).ok()); }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      uidindex::SetIndexStepHookForTest([&](std::string_view s) {
        if (s == step) ::_exit(0);
      });
      auto idx = uidindex::New(db, Settings());
      if (!idx.ok()) ::_exit(3);
      (void)(*idx)->IndexIndex(f2);
      ::_exit(4);  // the hook did not stop us
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    auto idx = Open(db);
    // The restarted process's full pass adds whatever is missing.
    ASSERT_TRUE(idx->IndexIndex(f1).ok());
    ASSERT_TRUE(idx->IndexIndex(f2).ok());
    EXPECT_EQ(*idx->Lookup("CAAAA1"),
              (std::vector<std::string>{"a.pcap.index.optimized", "b.pcap.index.optimized"}));
    EXPECT_EQ(*idx->Lookup("CBBBB2"), (std::vector<std::string>{"b.pcap.index.optimized"}));
    idx.reset();
    EXPECT_EQ(RawGet(db, "CAAAA1"), "1 2 ");
    EXPECT_EQ(RawGet(db, "DOCUMENT_ID"), "2");
  }
}

// `skerrow search` beside a running server: the second process gets a
// read-only view instead of nothing, and says nothing of it in the log (the
// normal case of a process beside the UID indexer, not a fault).
TEST_F(UIDIndexTest, DatabaseHeldByAnotherProcessOpensReadOnly) {
  std::filesystem::create_directories(day);
  std::string f1 = MakeSorted(day, "a.pcap", {{"CAAAA1", 24, 100}});
  std::string f2 = MakeSorted(day, "b.pcap", {{"CAAAA1", 24, 100}});
  { auto idx = Open(db); ASSERT_TRUE(idx->IndexIndex(f1).ok()); }
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto idx = uidindex::New(db, Settings());
    char c = idx.ok() && !(*idx)->ReadOnly() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    std::vector<std::string> logged;
    base::SetLogSink([&](std::string_view l) { logged.emplace_back(l); });
    auto idx = Open(db);
    base::SetLogSink(nullptr);
    for (const auto& l : logged) {
      const std::string level = l.substr(l.find(' ') + 1, 4);
      EXPECT_TRUE(level != "WRN " && level != "ERR ") << l;
    }
    EXPECT_TRUE(idx->ReadOnly());
    EXPECT_EQ(*idx->Lookup("CAAAA1"), (std::vector<std::string>{"a.pcap.index.optimized"}));
    EXPECT_FALSE(idx->IndexIndex(f2).ok());
  }
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto idx = Open(db);
  EXPECT_FALSE(idx->ReadOnly());
}

// Lookups running while files are added see each file whole or not at all.
TEST_F(UIDIndexTest, LookupsDuringIndexingSeeWholeFiles) {
  std::filesystem::create_directories(day);
  const int kFiles = 40;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    std::vector<IdxRun> runs;
    for (int u = 0; u < 200; ++u) runs.push_back({fmt::format("U{:04d}", u), 24 + u * 10, 10});
    files.push_back(MakeSorted(day, fmt::format("f{:03d}.pcap", i), runs));
  }
  auto idx = Open(db);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      size_t lastFirst = 0, lastLast = 0;
      while (!stop.load()) {
        auto a = idx->Lookup(fmt::format("U{:04d}", t));
        auto b = idx->Lookup(fmt::format("U{:04d}", 199 - t));
        if (!a.ok() || !b.ok()) { ++bad; continue; }
        // b was read after a, so it can only hold more files.
        if (b->size() < a->size() || a->size() < lastFirst || b->size() < lastLast) ++bad;
        std::set<std::string> uniq(a->begin(), a->end());
        if (uniq.size() != a->size()) ++bad;
        for (size_t i = 0; i < a->size(); ++i) {
          if ((*a)[i] != base::BasePath(files[i])) ++bad;
        }
        lastFirst = a->size();
        lastLast = b->size();
      }
    });
  }
  for (const auto& f : files) ASSERT_TRUE(idx->IndexIndex(f).ok());
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(idx->Lookup("U0100")->size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(idx->Finalize().ok());
  EXPECT_EQ(idx->Lookup("U0100")->size(), static_cast<size_t>(kFiles));
}

// A full disk under the database: every failed write is an error value,
// lookups go on, and opening the day again while the disk is still full
// (RocksDB logs several lines on an open) neither crashes nor loses what was
// added; once space comes back the day takes new files again.
TEST_F(UIDIndexTest, FullDiskIsAnErrorNotACrash) {
  const std::string mnt = tmp / "disk";
  storetest::TmpfsMount disk(mnt, "size=1m");
  if (!disk.Ok()) GTEST_SKIP() << disk.Why();
  // The sorted files live off the small disk: only the database fills it.
  std::filesystem::create_directories(day);
  auto uid = [](int file, int n) { return fmt::format("C{:03d}U{:04d}xyz", file, n); };
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    std::vector<IdxRun> runs;
    for (int u = 0; u < 400; ++u) runs.push_back({uid(i, u), 24 + u * 10, 10});
    files.push_back(MakeSorted(day, fmt::format("f{:03d}.pcap", i), runs));
  }
  const std::string path = mnt + "/day.index.pdb";
  const std::string filler = mnt + "/filler";
  const std::vector<std::string> first{"f000.pcap.index.optimized"};
  auto idx = Open(path);
  ASSERT_TRUE(idx->IndexIndex(files[0]).ok());
  storetest::FillDisk(filler);
  EXPECT_FALSE(idx->IndexIndex(files[1]).ok());
  EXPECT_FALSE(idx->IndexIndex(files[2]).ok());
  EXPECT_EQ(*idx->Lookup(uid(0, 7)), first);
  idx.reset();
  for (int round = 0; round < 2; ++round) {
    auto full = uidindex::New(path, Settings());
    if (!full.ok()) continue;
    EXPECT_FALSE((*full)->IndexIndex(files[1]).ok());
    EXPECT_EQ(*(*full)->Lookup(uid(0, 7)), first);
  }
  std::filesystem::remove(filler);
  auto again = Open(path);
  for (size_t i = 1; i < files.size(); ++i) ASSERT_TRUE(again->IndexIndex(files[i]).ok()) << i;
  EXPECT_EQ(*again->Lookup(uid(0, 7)), first);
  EXPECT_EQ(*again->Lookup(uid(11, 7)), (std::vector<std::string>{"f011.pcap.index.optimized"}));
  EXPECT_EQ(*again->GetNextDocumentID(), 13);
}

// RocksDB refuses every write on a handle after one failed, even once some
// space is back: the same handle takes new files again without a restart,
// while lookups running all along see what was added before and no error.
TEST_F(UIDIndexTest, AFailedWriteIsTriedAgainOnTheSameHandleOnceSpaceIsBack) {
  auto uid = [](int file, int n) { return fmt::format("C{:03d}U{:04d}xyz", file, n); };
  std::filesystem::create_directories(day);
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    std::vector<IdxRun> runs;
    for (int u = 0; u < 400; ++u) runs.push_back({uid(i, u), 24 + u * 10, 10});
    files.push_back(MakeSorted(day, fmt::format("f{:03d}.pcap", i), runs));
  }
  struct Case {
    const char* name;
    // The first write once space is back.
    std::function<bool(uidindex::UIDIndexer&)> write;
  };
  const Case cases[] = {
      {"AddingAFile", [&](uidindex::UIDIndexer& idx) { return idx.IndexIndex(files[1]).ok(); }},
      {"TakingADocumentNumber",
       [](uidindex::UIDIndexer& idx) { return idx.GetNextDocumentID().ok(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mnt = tmp / c.name;
    storetest::TmpfsMount disk(mnt, "size=1m");
    if (!disk.Ok()) GTEST_SKIP() << disk.Why();
    const std::string path = mnt + "/day.index.pdb";
    const std::vector<std::string> first{"f000.pcap.index.optimized"};
    auto idx = Open(path);
    ASSERT_TRUE(idx->IndexIndex(files[0]).ok());
    std::atomic<int> wrong{0}, failed{0};
    // A jthread: a failed assertion below still stops and joins it, so the
    // test ends (and unmounts) instead of aborting.
    std::jthread reader([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto got = idx->Lookup(uid(0, 7));
        if (!got.ok()) {
          ++failed;
        } else if (*got != first) {
          ++wrong;
        }
      }
    });
    storetest::FillDisk(mnt + "/filler");
    EXPECT_FALSE(idx->IndexIndex(files[1]).ok());
    EXPECT_FALSE(idx->IndexIndex(files[1]).ok());
    std::filesystem::remove(mnt + "/filler");
    EXPECT_TRUE(c.write(*idx));
    ASSERT_TRUE(idx->IndexIndex(files[2]).ok());
    reader.request_stop();
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(*idx->Lookup(uid(0, 7)), first);
    EXPECT_EQ(*idx->Lookup(uid(2, 7)), (std::vector<std::string>{"f002.pcap.index.optimized"}));
    idx.reset();
    auto again = Open(path);
    EXPECT_EQ(*again->Lookup(uid(2, 7)), (std::vector<std::string>{"f002.pcap.index.optimized"}));
    EXPECT_TRUE(*again->HasDocument("f000.pcap.index.optimized"));
  }
}


// RocksDB's messages in the process log: warnings and errors at their own
// level, the summary of files that every open writes (a day opened for the
// first time has no directory yet) at debug level, info lines not at all,
// and each message on one line with its fields.
class RocksLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view l) { lines_.emplace_back(l); });
    base::SetLogLevel(base::Level::Debug);
  }
  void TearDown() override {
    base::SetLogSink(nullptr);
    base::SetLogLevel(base::Level::Info);
  }
  // The lines without their time of day.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  std::vector<std::string> lines_;
};

TEST_F(RocksLogTest, MessagesKeepTheirMeaningAndTheirLine) {
  auto log = uidindex::NewRocksLogger("/d/day.index.pdb");
  const std::string fields = " db=/d/day.index.pdb from=rocksdb\n";
  struct Case {
    rocksdb::InfoLogLevel level;
    const char* format;
    const char* arg;
    std::string want;  // empty: nothing logged
  } cases[] = {
      {rocksdb::InfoLogLevel::WARN_LEVEL, "[db/x.cc:1] stalling writes %s\n", "(L0)",
       "WRN [db/x.cc:1] stalling writes (L0)" + fields},
      {rocksdb::InfoLogLevel::ERROR_LEVEL, "background error: %s\n\n", "IO error: No space left on device",
       "ERR background error: IO error: No space left on device" + fields},
      {rocksdb::InfoLogLevel::FATAL_LEVEL, "two\nlines %s\r\n", "here", "ERR two lines here" + fields},
      {rocksdb::InfoLogLevel::ERROR_LEVEL, "Error when reading %s dir NotFound: \n", "/d/day.index.pdb",
       "DBG Error when reading /d/day.index.pdb dir NotFound:" + fields},
      {rocksdb::InfoLogLevel::INFO_LEVEL, "[db/version_set.cc:5536] Recovering from %s\n", "MANIFEST", ""},
      {rocksdb::InfoLogLevel::HEADER_LEVEL, "RocksDB version: %s\n", "7.8.3", ""},
  };
  for (const auto& c : cases) {
    lines_.clear();
    rocksdb::Log(c.level, log, c.format, c.arg);
    if (c.want.empty()) {
      EXPECT_TRUE(lines_.empty()) << c.format;
    } else {
      EXPECT_EQ(Lines(), std::vector<std::string>{c.want}) << c.format;
    }
  }
}

TEST_F(RocksLogTest, OpeningANewDayLogsNoError) {
  TempDir tmp;
  const std::string path = tmp.path() + "/day.index.pdb";
  for (int open = 0; open < 2; open++) {  // created, then opened again
    lines_.clear();
    auto db = Open(path);
    ASSERT_TRUE(db);
    for (const auto& l : Lines()) {
      EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
      EXPECT_NE(l.rfind("ERR ", 0), 0u) << l;
      EXPECT_NE(l.rfind("WRN ", 0), 0u) << l;
    }
  }
}

}  // namespace

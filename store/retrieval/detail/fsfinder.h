// The local-disk finder (fsfinder.h) and what its files share: the finder
// with its tables and its days, what a lookup finds for a UID, the day
// directories, the reading and checking of runs, where a day's database and
// sorted indexes lie, and how a read that ended is told from one that
// failed. Included by store/retrieval/ and its tests alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/log.h"
#include "index/index.h"
#include "notifier/notifier.h"
#include "retrieval/finder.h"
#include "retrieval/fsfinder.h"
#include "uidindex/uidindex.h"
#include "vfs/file.h"

namespace retrieval {

using ReaderPtr = std::shared_ptr<indexer::Reader>;
using UIDIndexPtr = std::shared_ptr<uidindex::UIDIndexer>;
class RunChecks;

// What a lookup of a UID searches.
struct Containing {
  std::vector<ReaderPtr> readers;
  int64_t missing = 0;             // named sorted indexes that failed to open
  std::vector<std::string> docs;   // the sorted indexes the databases named
  // The sorted indexes among `readers` that a day's database named for the
  // UID: each must hold it.
  std::set<std::string> named;
  // What kept the lookup from reading all it should (an index that is
  // there but cannot be read); a sorted index that is gone (retention) is
  // only missing.
  std::optional<base::Error> incomplete;
};

// The finder that NewFSFinder makes.
class FSFinder : public Finder, public std::enable_shared_from_this<FSFinder> {
 public:
  explicit FSFinder(const base::Configuration& cfg);
  ~FSFinder() override;
  FSFinder(const FSFinder&) = delete;
  FSFinder& operator=(const FSFinder&) = delete;

  base::Result<std::unique_ptr<Stream>> GetFile(const std::string& uid) override;
  base::Result<std::unique_ptr<Stream>> GetRange(const std::string& start,
                                                 const std::string& end) override;
  int64_t GetUIDSizeBytes(const std::string& uid) override;
  base::Result<int64_t> GetUIDSize(const std::string& uid) override;
  base::Result<RefreshResult> MaybeRefresh() override;
  base::Result<RefreshResult> Refresh() override;
  void StartBackground(const base::Context& ctx) override;

  // The sorted indexes that may hold `uid`; `incomplete` gets what kept
  // the search for them from being whole.
  base::Result<std::vector<std::string>> Documents(const std::string& uid,
                                                   std::optional<base::Error>* incomplete = nullptr);
  base::Result<ReaderPtr> OpenIndex(const std::string& path);
  base::Result<Containing> ContainingIndexes(const std::string& uid);
  // Whether the search of `r` for `uid` with the result `f` read all it
  // should: a sorted index of `named` must hold the UID. A sorted index
  // that does not is logged and made again by the background task.
  void CheckNamed(const indexer::Reader& r, const std::string& uid, const indexer::FindResult& f,
                  const std::set<std::string>& named, std::optional<base::Error>* incomplete);

  // Adds the sorted index at `sortedPath` to the day's database at
  // `dbPath` (opened, or made where there is none), unless it holds it.
  base::Status AddToDayDB(const std::string& dbPath, const std::string& sortedPath);
  // The full indexing pass: every sorted index of every day added to its
  // day's database.
  base::Result<RefreshResult> Index();
  // Builds again, from their days' sorted indexes, the damaged databases
  // found so far (one whose attempt failed a minute after it); the
  // background task's work. Returns how many were built.
  int RebuildDamaged();
  // Makes again, from their segments' indexes, the damaged sorted indexes
  // found so far, and adds each to its day's database again; the background
  // task's work. Returns how many were made.
  int RemakeDamagedCopies();

  // For tests: the clock MaybeRefresh reads.
  void SetClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
    now_ = std::move(now);
  }
  // Before any refresh: no watch tells the finder of changes, as where
  // inotify is not to be had; the refreshes alone find them.
  void UnwatchForTest();
  const base::Logger& logger() const { return logger_; }
  RunChecks* checks() const { return checks_.get(); }

  // How long a lookup waits for the look at a day that changed.
  static constexpr std::chrono::seconds kChangedDayWait{5};

 private:
  // One day directory: its tables, and what its scans keep.
  struct Day;
  // The tables lookups search, as of the latest scan of each day.
  struct Tables {
    std::vector<UIDIndexPtr> dbs;
    std::vector<std::string> sortedInPlaceOfDB;  // sorted indexes searched in place of a database
    // A day that cannot be listed, or whose look after a change has not
    // ended in time: it is searched as its last look found it.
    std::optional<base::Error> unlisted;
    // Indexes being written, or not yet whole in a sorted copy that their
    // day's database holds: searched themselves.
    std::vector<ReaderPtr> inProgress;
  };
  // The tables as of now: what changed on the disk is caught up with first.
  std::shared_ptr<const Tables> tables();
  std::vector<std::string> documentsIn(const Tables& t, const std::string& uid,
                                       std::optional<base::Error>* incomplete,
                                       std::set<std::string>* named = nullptr);
  // `incomplete` gets a search of an index that failed part-way, runs of a
  // damaged segment, or a sorted index of `named` that lacks the UID.
  int64_t sizeFromReaders(const std::string& uid, const std::vector<ReaderPtr>& readers,
                          std::optional<base::Error>* incomplete = nullptr,
                          const std::set<std::string>* named = nullptr);
  // The day's database at `path`, opened (or made) once and kept in
  // dayDBs_.
  base::Result<UIDIndexPtr> openDayDB(const std::string& path);
  void closeDayDB(const std::string& path);
  // Adds the sorted indexes the janitor queued to their days' databases.
  base::Result<RefreshResult> indexQueued(notifier::Notifier& queue);
  // Lists the days and scans them (`wait`: also those another refresh is
  // scanning, once it is done; else those are passed by).
  base::Result<RefreshResult> refresh(bool wait);
  // Lists the days, keeps those still there and adds the new ones (`news`:
  // a watch told of them, and lookups scan them), closing what went.
  base::Result<std::vector<std::shared_ptr<Day>>> updateDays(RefreshResult* r, bool news);
  // What the watches told since the last look, then a scan of each day that
  // changed (or one that began after the change, another lookup's), each
  // on a thread of its own and waited for until kChangedDayWait after it
  // began. Returns what was not caught up with.
  std::optional<base::Error> catchUp();
  // Whether the day's scans have come up to `changed` by `deadline`.
  bool bringUpTo(const std::shared_ptr<Day>& d, uint64_t changed, std::chrono::steady_clock::time_point deadline);
  // With mu_ held: the day's scan begun (it is not under way), on a
  // thread of its own where one can be had, else on this one (`lock` let
  // go meanwhile).
  void lookLocked(const std::shared_ptr<Day>& d, std::unique_lock<std::mutex>& lock);
  void drainWatch();
  void watchDay(Day& d);
  void watchMounts();
  // Looks at one day and publishes what it found; the caller holds its scan.
  RefreshResult scanDay(Day& d);
  // Takes the day's scan (waiting for one in progress when `wait`); false
  // when another holds it and `wait` is not set.
  bool takeScan(Day& d, bool wait);
  // With mu_ held: the day's scan taken (none is under way), and let
  // go.
  static void beginScanLocked(Day& d);
  static void endScanLocked(Day& d);
  void endScan(Day& d);
  // Scans the day at `dir` again now, if the finder knows it.
  void rescanDay(const std::string& dir);
  // The database at `dbPath` has just been given a file (`added`: one it
  // did not hold): its day, when its tables search another database or
  // none (one made by this indexing), is scanned again at once, so that
  // lookups search it; else, where the file was added, the next lookup
  // scans it again.
  void showDatabase(const std::string& dbPath, const UIDIndexPtr& db, bool added);
  // With mu_ held: the lookups' tables made anew from the days'.
  void publishLocked();
  // The database at `dbPath` could not be opened or could not answer:
  // logged when this is news, and queued for building again when damaged.
  void noteUnreadable(const std::string& dbPath, const base::Error& err);
  // The sorted index at `path` cannot be read whole: logged when this is
  // news, and queued to be made again.
  void noteDamagedCopy(const std::string& path, const base::Error& why);
  bool rebuild(const std::string& dbPath);
  bool remake(const std::string& path);

  base::Configuration cfg_;
  base::Logger logger_;
  std::shared_ptr<RunChecks> checks_;
  std::vector<std::string> mountpoints_;

  // Taken by the first refresh, which lookups wait for; later ones run
  // beside the lookups.
  std::mutex firstRefreshMu_;
  std::atomic<bool> refreshed_{false};
  std::mutex refreshMu_;  // guards lastRefresh_
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  // One file added to a database at a time.
  std::mutex addMu_;

  // Guards the days, their databases and the tables below, and what
  // lookups search of each day.
  std::mutex mu_;
  std::condition_variable scanDone_;
  // The day databases open, by path.
  std::map<std::string, UIDIndexPtr> dayDBs_;
  // The days in the order of the last listing, and by directory.
  std::vector<std::shared_ptr<Day>> days_;
  std::map<std::string, std::shared_ptr<Day>> dayByDir_;
  std::shared_ptr<const Tables> tables_;
  // Databases that could not be opened at the last scan of their day (with
  // what was logged for them).
  std::map<std::string, std::string> unreadable_;
  // Damaged databases to build again, each with the time it may be tried,
  // and the one being built now (which scans leave unopened).
  std::map<std::string, std::chrono::steady_clock::time_point> damaged_;
  std::string rebuilding_;
  // Damaged sorted indexes to make again, each with the time it may be tried.
  std::map<std::string, std::chrono::steady_clock::time_point> damagedCopies_;

  // The inotify descriptor (-1: none, the refreshes alone find changes),
  // read by one lookup at a time, which also lists the days again when a
  // mount point's watch told of a day that came or went.
  int watch_ = -1;
  std::mutex watchMu_;
  bool daysChanged_ = false;                // under watchMu_
  std::map<int, std::string> watched_;      // day directories by watch, under mu_
  std::map<int, std::string> mountWatches_; // mount points by watch, under mu_
};

// One day directory of the finder. What its last scan found is what lookups
// search (under the finder's mu_); the rest is the scan's own, touched
// only by the one scan that holds the day.
struct FSFinder::Day {
  explicit Day(std::string d);
  // The thread of a look that no lookup let go ends by itself.
  ~Day();
  Day(const Day&) = delete;
  Day& operator=(const Day&) = delete;
  const std::string dir, dbPath;

  // Under mu_.
  bool scanning = false;
  bool gone = false;  // no longer listed
  UIDIndexPtr db;
  std::vector<std::string> sortedInPlaceOfDB;
  std::optional<base::Error> unlisted;
  std::vector<ReaderPtr> inProgress;
  // The changes to the directory that its watch told of, counted; those
  // before the start of the last scan that ended; and the count when the
  // scan under way began, and when it began (and whether the log has said
  // that lookups no longer wait for it). The directory's watch, -1 while it
  // has none.
  uint64_t changed = 0, seen = 0, scanFrom = 0;
  std::chrono::steady_clock::time_point scanSince;
  bool lateTold = false;
  int wd = -1;
  // The thread of the last look that a lookup began, until a lookup lets
  // it go once its look has ended (so that it holds the finder no more
  // when that lookup returns), and whether it is still in its look.
  std::thread looker;
  bool looking = false;

  // The scan's own: the readers of the indexes searched themselves (those
  // of inProgress, by path), and the indexes found finished and whole in a
  // sorted copy that the day's database holds (or, with no database to
  // search, that is searched in its place), with that copy as it was then
  // (inode, size, modification time).
  std::map<std::string, ReaderPtr> inProgressReaders;
  struct CopyState {
    uint64_t ino = 0;
    int64_t size = 0, mtimeNs = 0;
    bool operator==(const CopyState&) const = default;
  };
  static std::optional<CopyState> StateOf(const std::string& path);
  std::map<std::string, CopyState> done;
  // What `done` was found with: the database, or none.
  std::weak_ptr<uidindex::UIDIndexer> doneWith;
  bool doneWithoutDB = false;
};

// The day directories of the mount points: entries whose names begin with
// three decimal numbers joined by "-", in name order per mount point.
base::Result<std::vector<std::string>> ListDays(const std::vector<std::string>& mountpoints);

// Reads runs of segment bytes one after another, keeping at most one
// segment open (the same one for consecutive runs in one file). A segment
// that cannot be opened is logged once and its runs are left out.
class RunReader {
 public:
  explicit RunReader(base::Logger logger) : logger_(std::move(logger)) {}
  ~RunReader() { CloseSegment(); }
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;
  // The runs to read next, in place of those left.
  void Add(std::vector<indexer::Location> runs);
  // The same, for runs of one segment opened as `seg` (in place of the one
  // open).
  void Add(std::vector<indexer::Location> runs, std::unique_ptr<vfs::ReadSeekCloser> seg);
  bool Empty() const { return next_ >= runs_.size(); }
  // Fills `buf` from the runs left: fewer bytes when they end, and the
  // error that cut the read short.
  base::IOResult Read(base::MutableBytes buf);
  void CloseSegment();

 private:
  base::Logger logger_;
  std::vector<indexer::Location> runs_;
  size_t next_ = 0;
  int64_t at_ = 0;  // read of runs_[next_]
  std::string cur_;
  bool haveCur_ = false;
  std::unique_ptr<vfs::ReadSeekCloser> seg_;
};

// The runs whose bytes their segment holds now, as PCAP records that fill
// each run exactly, none capturing more than PCAP readers take (262144
// bytes, the most the writer takes). A crash can leave an index naming
// bytes that never reached the segment, retention deletes segments before
// their indexes, and a damaged segment holds bytes that are no records;
// such runs count in no size and are left out of every stream, so that no
// download falls short of its size or carries what a PCAP reader cannot
// read. Runs of a damaged segment (or one that fails to read) are records
// that should have been served: `damaged` gets that.
//
// What `checks` holds of a run whose segment is as it was (its inode, size
// and modification time) is taken instead of reading it again, so that the
// stream of a download does not read what its size read moments before.
std::vector<indexer::Location> ReadableRuns(const base::Logger& logger,
                                            std::vector<indexer::Location> runs,
                                            std::optional<base::Error>* damaged = nullptr,
                                            RunChecks* checks = nullptr);

namespace detail {

// The day's UID database, in the day's directory.
inline constexpr const char* kDayDB = "day.index.pdb";

// A name like a day directory's.
bool IsDayName(const std::string& name);

// A segment's sorted index (and not the day's own daily one).
bool IsSortedSegmentIndex(const std::string& name);

// The sorted segment indexes of the day whose database is `dbPath`.
base::Result<std::vector<std::string>> SortedIndexesBeside(const std::string& dbPath);

inline bool AtEnd(const base::Error& e) {
  return e.Is(base::ErrorKind::UnexpectedEnd) || e.Is(base::ErrorKind::EndOfStream);
}

// What a search of `r` that failed with `err` leaves unread. An index whose
// last record is not whole (its writer is appending it, or died) ends the
// search before it: that record names nothing yet, and nothing is missed.
std::optional<base::Error> SearchCutShort(const indexer::Reader& r, const base::Error& err);

// An empty table of run checks, for one finder.
std::shared_ptr<RunChecks> NewRunChecks();

// Logs `what` at debug level with the time since it was made, when it goes:
// at whichever return ends the step it times.
class ElapsedLog {
 public:
  ElapsedLog(const base::Logger& log, const char* what) : log_(log), what_(what) {}
  ~ElapsedLog() { log_.Debug().Dur("elapsed", std::chrono::steady_clock::now() - start_).Msg(what_); }
  ElapsedLog(const ElapsedLog&) = delete;
  ElapsedLog& operator=(const ElapsedLog&) = delete;

 private:
  const base::Logger& log_;
  const char* what_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace detail
}  // namespace retrieval

// The local-disk finder: answers lookups from the segments and indexes on
// the store's mount points. Its tables (per day: the open UID database, or
// the sorted indexes searched in its place, and readers of the indexes that
// are not yet wholly in it) are brought up to date by Refresh, a day at a
// time, at most every 30 seconds through MaybeRefresh; its background task
// adds each finished sorted index to its day's UID database, first in one
// full pass and then every second from the notification queue the janitor
// fills.
//
// Every index that is not finished, whole in its sorted copy and that copy
// in its day's database (as the disk shows at the day's last scan) is
// searched itself, and its sorted copy is then left out of the lookup: each
// record is served once, whenever the scans come while a segment goes from
// being written to sorted and indexed. An index its writer still holds (its
// lock on the index or on its marker) is never taken as finished. Each day
// directory and mount point is watched (inotify): a lookup first scans
// again each day whose directory changed since its last scan (a segment
// opened or closed, a sorted copy made, a file deleted) and lists the days
// again when one came or went, so it searches what the disk holds as it
// starts; the refreshes catch up with what no watch tells (another host's
// changes on a network file system).
//
// A refresh due after the first runs on a thread of its own, so a lookup
// never waits for one; a day whose directory does not answer holds up only
// the refresh that looks at it, and later refreshes pass it by while that
// look lasts. Lookups wait only for the finder's first look at its days,
// and for the looks at the days that changed, which run on threads of
// their own: a look that has gone on for kChangedDayWait is waited for no
// longer, and the lookup searches that day as its last look found it and
// is incomplete.
//
// A day whose database cannot be opened (or answer a lookup) is searched
// through all of its sorted indexes instead, so that it is still served;
// when its database is damaged, the background task sets it aside and
// builds it again from them. A sorted index its day's database names for a
// UID that it does not hold (or that is cut short, or cannot be read) makes
// the lookup incomplete, and the background task makes it again from its
// segment's index.
//
// What a lookup opens (sorted indexes are mapped) it holds alone, and lets
// go when it ends. Readers and databases are shared: a lookup that took one
// keeps it alive even if a refresh drops it.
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
#include <vector>

#include "base/config.h"
#include "base/log.h"
#include "index/index.h"
#include "notifier/notifier.h"
#include "retrieval/finder.h"
#include "uidindex/uidindex.h"
#include "vfs/file.h"

namespace retrieval {

using ReaderPtr = std::shared_ptr<indexer::Reader>;
using UIDIndexPtr = std::shared_ptr<uidindex::UIDIndexer>;
class RunChecks;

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
  base::Result<std::vector<std::string>> documents(const std::string& uid,
                                                   std::optional<base::Error>* incomplete = nullptr);
  base::Result<ReaderPtr> OpenIndex(const std::string& path);
  base::Result<Containing> containingIndexes(const std::string& uid);
  // `incomplete` gets a search of an index that failed part-way, runs of a
  // damaged segment, or a sorted index of `named` that lacks the UID.
  int64_t GetUIDSizeBytesFromIndexers(const std::string& uid,
                                      const std::vector<ReaderPtr>& readers,
                                      std::optional<base::Error>* incomplete = nullptr,
                                      const std::set<std::string>* named = nullptr);
  // Whether the search of `r` for `uid` with the result `f` read all it
  // should: a sorted index of `named` must hold the UID. A sorted index
  // that does not is logged and made again by the background task.
  void CheckNamed(const indexer::Reader& r, const std::string& uid, const indexer::FindResult& f,
                  const std::set<std::string>& named, std::optional<base::Error>* incomplete);

  base::Status doIndex(const std::string& dbPath, const std::string& sortedPath);
  base::Result<UIDIndexPtr> OpenOrCreateUIDIndex(const std::string& path);
  void CloseUIDIndex(const std::string& path);
  base::Result<RefreshResult> Index();
  base::Result<RefreshResult> IndexFast(notifier::Notifier& queue);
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
  // One day directory: its tables, and what its scans keep (detail/fsfinder.h).
  struct Day;
  // The tables lookups search, as of the latest scan of each day.
  struct Tables {
    std::vector<UIDIndexPtr> dbs;
    std::vector<std::string> unindexed;  // sorted indexes searched in place of a database
    // A day that cannot be listed, or whose look after a change has not
    // ended in time: it is searched as its last look found it.
    std::optional<base::Error> unlisted;
    std::vector<ReaderPtr> pending;      // indexes searched themselves
  };
  // The tables as of now: what changed on the disk is caught up with first.
  std::shared_ptr<const Tables> tables();
  std::vector<std::string> documentsIn(const Tables& t, const std::string& uid,
                                       std::optional<base::Error>* incomplete,
                                       std::set<std::string>* named = nullptr);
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
  // With mapLock_ held: the day's scan begun (it is not under way), on a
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
  // With mapLock_ held: the day's scan taken (none is under way), and let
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
  // With mapLock_ held: the lookups' tables made anew from the days'.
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
  std::mutex indexMu_;

  std::mutex mapLock_;
  std::condition_variable scanDone_;
  std::map<std::string, UIDIndexPtr> UIDindexMap_;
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
  std::map<int, std::string> watched_;      // day directories by watch, under mapLock_
  std::map<int, std::string> mountWatches_; // mount points by watch, under mapLock_
};

std::shared_ptr<FSFinder> NewFSFinder(const base::Configuration& cfg);

// The day directories of the mount points: entries whose names begin with
// three decimal numbers joined by "-", in name order per mount point.
base::Result<std::vector<std::string>> listDays(const std::vector<std::string>& mountpoints);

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
std::vector<indexer::Location> readableRuns(const base::Logger& logger,
                                            std::vector<indexer::Location> runs,
                                            std::optional<base::Error>* damaged = nullptr,
                                            RunChecks* checks = nullptr);

}  // namespace retrieval

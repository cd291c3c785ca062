// The local-disk finder: answers lookups from the segments and indexes on
// the store's mount points. Its tables (open per-day UID databases, open
// readers of indexes still being written, cached sorted-index readers) are
// brought up to date by Refresh, at most every 30 seconds through
// MaybeRefresh; its background task adds each finished sorted index to its
// day's UID database, first in one full pass and then every second from the
// notification queue the janitor fills.
//
// An index still being written at a refresh is searched until a refresh
// finds its sorted copy in its day's database, and a lookup that finds the
// copy named there searches the copy instead: each record is served once,
// also while a segment goes from one to the other. The day databases of one
// lookup are asked side by side, at most 16 at a time.
//
// A day whose database cannot be opened (or answer a lookup) is searched
// through all of its sorted indexes instead, so that it is still served;
// when its database is damaged, the background task sets it aside and
// builds it again from them.
//
// Lock order: refreshLock before mapLock. Readers and databases are shared:
// a lookup that took one keeps it alive even if a refresh drops it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // What kept the lookup from reading all it should (an index that is
  // there but cannot be read); a sorted index that is gone (retention) is
  // only missing.
  std::optional<base::Error> incomplete;
};

class FSFinder : public Finder, public std::enable_shared_from_this<FSFinder> {
 public:
  explicit FSFinder(const base::Configuration& cfg);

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
  // `incomplete` gets a search of an index that failed part-way, or runs
  // of a damaged segment.
  int64_t GetUIDSizeBytesFromIndexers(const std::string& uid,
                                      const std::vector<ReaderPtr>& readers,
                                      std::optional<base::Error>* incomplete = nullptr);

  base::Status doIndex(const std::string& dbPath, const std::string& sortedPath);
  base::Result<UIDIndexPtr> OpenOrCreateUIDIndex(const std::string& path);
  void CloseUIDIndex(const std::string& path);
  void CloseIndex(const std::string& path);
  base::Result<RefreshResult> Index();
  base::Result<RefreshResult> IndexFast(notifier::Notifier& queue);
  // Builds again, from their days' sorted indexes, the damaged databases
  // found so far (one whose attempt failed a minute after it); the
  // background task's work. Returns how many were built.
  int RebuildDamaged();

  // For tests: the clock MaybeRefresh reads.
  void SetClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
    now_ = std::move(now);
  }
  const base::Logger& logger() const { return logger_; }
  RunChecks* checks() const { return checks_.get(); }

 private:
  // The tables one lookup searches, taken together under mapLock.
  struct Tables {
    std::vector<UIDIndexPtr> dbs;
    std::shared_ptr<const std::vector<std::string>> unindexed;
    std::optional<base::Error> unlisted;
    std::vector<ReaderPtr> inprogress;
  };
  Tables tables();
  std::vector<std::string> documentsIn(const Tables& t, const std::string& uid,
                                       std::optional<base::Error>* incomplete);
  // Whether the open database at `dbPath` holds the sorted copy of the
  // index named `indexName` beside it.
  bool sortedCopyIndexed(const std::string& dbPath, const std::string& indexName);
  base::Result<RefreshResult> refreshLocked();
  // The database at `dbPath` could not be opened or could not answer:
  // logged when this is news, and queued for building again when damaged.
  void noteUnreadable(const std::string& dbPath, const base::Error& err);
  bool rebuild(const std::string& dbPath);

  base::Configuration cfg_;
  base::Logger logger_;
  std::shared_ptr<RunChecks> checks_;
  std::vector<std::string> mountpoints_;

  std::mutex refreshLock_;
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  std::function<std::chrono::steady_clock::time_point()> now_;

  std::mutex mapLock_;
  std::vector<std::string> UIDIndexFilenames_;
  std::map<std::string, UIDIndexPtr> UIDindexMap_;
  std::vector<UIDIndexPtr> UIDindexers_;
  // The indexes being written, and those finished since whose sorted copy
  // their day's database does not hold yet.
  std::vector<std::string> indexFilenames_;
  std::map<std::string, ReaderPtr> indexMap_;
  std::vector<ReaderPtr> indexers_;
  // Databases that could not be opened at the last refresh (with what was
  // logged for them), and the sorted indexes of their days, searched by
  // every lookup in their place.
  std::map<std::string, std::string> unreadable_;
  std::shared_ptr<const std::vector<std::string>> unindexedDocs_;
  std::optional<base::Error> unlisted_;  // such a day's indexes could not be listed
  // Damaged databases to build again, each with the time it may be tried,
  // and the one being built now (which refreshes leave unopened).
  std::map<std::string, std::chrono::steady_clock::time_point> damaged_;
  std::string rebuilding_;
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

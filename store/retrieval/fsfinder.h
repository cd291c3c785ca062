// The local-disk finder: answers lookups from the segments and indexes on
// the store's mount points. Its tables (open per-day UID databases, open
// readers of indexes still being written, cached sorted-index readers) are
// brought up to date by Refresh, at most every 30 seconds through
// MaybeRefresh; its background task adds each finished sorted index to its
// day's UID database, first in one full pass and then every second from the
// notification queue the janitor fills.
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

namespace finder {

using ReaderPtr = std::shared_ptr<indexer::Reader>;
using UIDIndexPtr = std::shared_ptr<uidindex::UIDIndexer>;

struct Containing {
  std::vector<ReaderPtr> readers;
  int64_t missing = 0;             // named sorted indexes that failed to open
  std::vector<std::string> docs;   // the sorted indexes the databases named
};

class FSFinder : public Finder, public std::enable_shared_from_this<FSFinder> {
 public:
  explicit FSFinder(const base::Configuration& cfg);

  base::Result<std::unique_ptr<Stream>> GetFile(const std::string& uid) override;
  base::Result<std::unique_ptr<Stream>> GetRange(const std::string& start,
                                                 const std::string& end) override;
  int64_t GetUIDSizeBytes(const std::string& uid) override;
  base::Result<RefreshResult> MaybeRefresh() override;
  base::Result<RefreshResult> Refresh() override;
  void StartBackground(const base::Context& ctx) override;

  base::Result<std::vector<std::string>> documents(const std::string& uid);
  base::Result<ReaderPtr> OpenIndex(const std::string& path);
  base::Result<Containing> containingIndexes(const std::string& uid);
  int64_t GetUIDSizeBytesFromIndexers(const std::string& uid,
                                      const std::vector<ReaderPtr>& readers);

  base::Status doIndex(const std::string& dbPath, const std::string& sortedPath);
  base::Result<UIDIndexPtr> OpenOrCreateUIDIndex(const std::string& path);
  void CloseUIDIndex(const std::string& path);
  void CloseIndex(const std::string& path);
  base::Result<RefreshResult> Index();
  base::Result<RefreshResult> IndexFast(notifier::Notifier& queue);

  // For tests: the clock MaybeRefresh reads.
  void SetClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
    now_ = std::move(now);
  }
  const base::Logger& logger() const { return logger_; }

 private:
  base::Result<RefreshResult> refreshLocked();

  base::Configuration cfg_;
  base::Logger logger_;
  std::vector<std::string> mountpoints_;

  std::mutex refreshLock_;
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  std::function<std::chrono::steady_clock::time_point()> now_;

  std::mutex mapLock_;
  std::vector<std::string> UIDIndexFilenames_;
  std::map<std::string, UIDIndexPtr> UIDindexMap_;
  std::vector<UIDIndexPtr> UIDindexers_;
  std::vector<std::string> indexFilenames_;
  std::map<std::string, ReaderPtr> indexMap_;
  std::vector<ReaderPtr> indexers_;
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

// The runs whose bytes their segment holds now. A crash can leave an index
// naming bytes that never reached the segment, and retention deletes
// segments before their indexes; such runs count in no size and are left
// out of every stream, so that no download falls short of its size.
std::vector<indexer::Location> readableRuns(const base::Logger& logger,
                                            std::vector<indexer::Location> runs);

}  // namespace finder

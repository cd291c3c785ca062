// What the files of the local-disk finder (fsfinder.h) share: where a
// day's database and sorted indexes lie, how a read that ended is told from
// one that failed, and the run checks the finder keeps. Included by
// store/retrieval/ alone.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <map>

#include "base/error.h"
#include "base/log.h"
#include "index/index.h"
#include "retrieval/fsfinder.h"

namespace retrieval {

class RunChecks;

// One day directory of the finder. What its last scan found is what lookups
// search (under the finder's mapLock_); the rest is the scan's own, touched
// only by the one scan that holds the day.
struct FSFinder::Day {
  explicit Day(std::string d);
  // The thread of a look that no lookup let go ends by itself.
  ~Day();
  Day(const Day&) = delete;
  Day& operator=(const Day&) = delete;
  const std::string dir, dbPath;

  // Under mapLock_.
  bool scanning = false;
  bool gone = false;  // no longer listed
  UIDIndexPtr db;
  std::vector<std::string> unindexed;
  std::optional<base::Error> unlisted;
  std::vector<ReaderPtr> pending;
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

  // The scan's own: the readers of the indexes searched themselves, and the
  // indexes found finished and whole in a sorted copy that the day's
  // database holds (or, with no database to search, that is searched in its
  // place), with that copy as it was then (inode, size, modification time).
  std::map<std::string, ReaderPtr> readers;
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

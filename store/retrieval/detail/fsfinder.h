// What the files of the local-disk finder (fsfinder.h) share: where a
// day's database and sorted indexes lie, how a read that ended is told from
// one that failed, and the run checks the finder keeps. Included by
// store/retrieval/ alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "index/index.h"

namespace finder {

class RunChecks;

namespace detail {

// The day's UID database, in the day's directory.
inline constexpr const char* kDayDB = "day.index.pdb";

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

}  // namespace detail
}  // namespace finder

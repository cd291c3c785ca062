// The local-disk finder's refresh: its tables brought up to date with the
// day databases and the indexes being written on the mount points.
#include <chrono>
#include <set>

#include "base/dirlist.h"
#include "base/files.h"
#include "base/path.h"
#include "retrieval/detail/fsfinder.h"
#include "retrieval/fsfinder.h"

namespace retrieval {

using detail::kDayDB;
using detail::SortedIndexesBeside;

base::Result<RefreshResult> FSFinder::MaybeRefresh() {
  std::lock_guard<std::mutex> lock(refreshLock_);
  auto now = now_();
  if (lastRefresh_ && now - *lastRefresh_ < kRefreshInterval) return RefreshResult{};
  auto res = refreshLocked();
  lastRefresh_ = now_();
  return res;
}

base::Result<RefreshResult> FSFinder::Refresh() {
  std::lock_guard<std::mutex> lock(refreshLock_);
  return refreshLocked();
}

base::Result<RefreshResult> FSFinder::refreshLocked() {
  const detail::ElapsedLog done(logger_, "Refresh done");

  auto days = listDays(mountpoints_);
  if (!days.ok()) return base::Wrap(days.error(), "refresh failed");

  std::vector<std::string> oldDBs, oldIdx;
  {
    std::lock_guard<std::mutex> lock(mapLock_);
    oldDBs = UIDIndexFilenames_;
    oldIdx = indexFilenames_;
  }
  const std::set<std::string> wasInProgress(oldIdx.begin(), oldIdx.end());

  std::vector<std::string> dbs, inprogress;
  std::set<std::string> seen;
  for (const auto& day : *days) {
    std::string db = base::JoinPaths(day, kDayDB);
    if (base::Exists(db)) {
      dbs.push_back(db);
      seen.insert(db);
    }
    auto names = base::ListDirSorted(day);
    if (!names.ok()) {
      logger_.Error().Err(names.error()).Msg("Failed to list directory");
      continue;
    }
    for (const auto& n : *names) {
      if (!n.ends_with(".index")) continue;
      std::string p = base::JoinPaths(day, n);
      // An index whose writer has finished it is searched as before until
      // its day's database holds its sorted copy: between the two its
      // records are in no other file that lookups search.
      if (base::Exists(p + ".opened") || (wasInProgress.count(p) && !sortedCopyIndexed(db, n))) {
        inprogress.push_back(p);
        seen.insert(p);
      }
    }
  }

  RefreshResult r;
  for (const auto& p : oldDBs) {
    if (!seen.count(p)) {
      CloseUIDIndex(p);
      ++r.Closed;
    }
  }
  for (const auto& p : oldIdx) {
    if (!seen.count(p)) {
      CloseIndex(p);
      ++r.Closed;
    }
  }
  for (const auto& p : inprogress) {
    {
      std::lock_guard<std::mutex> lock(mapLock_);
      if (indexMap_.count(p)) continue;
    }
    auto reader = indexer::GetReader(p);
    if (!reader.ok()) {
      logger_.Error().Err(reader.error()).Str("file", p).Msg("failed to open index");
      continue;
    }
    logger_.Debug().Str("index", p).Msg("Opened in-progress index");
    std::lock_guard<std::mutex> lock(mapLock_);
    indexMap_[p] = ReaderPtr(std::move(*reader));
    ++r.Opened;
  }
  // A day whose database cannot be opened, or is being built again, is
  // searched through its sorted indexes.
  std::vector<std::string> unindexed;
  std::set<std::string> unreadable;
  std::optional<base::Error> unlisted;
  auto searchSortedInstead = [&](const std::string& p) {
    unreadable.insert(p);
    auto sorted = SortedIndexesBeside(p);
    if (!sorted.ok()) {
      logger_.Error().Err(sorted.error()).Str("file", p).Msg("Failed to list directory");
      if (!unlisted) unlisted = sorted.error();
      return;
    }
    unindexed.insert(unindexed.end(), sorted->begin(), sorted->end());
  };
  for (const auto& p : dbs) {
    bool reopen = false;
    bool building = false;
    {
      std::lock_guard<std::mutex> lock(mapLock_);
      building = p == rebuilding_;
      auto it = UIDindexMap_.find(p);
      if (!building && it != UIDindexMap_.end()) {
        if (!it->second->ReadOnly()) continue;
        reopen = true;  // OpenOrCreateUIDIndex tries read-write again
      }
    }
    if (building) {
      searchSortedInstead(p);
      continue;
    }
    auto db = OpenOrCreateUIDIndex(p);
    if (!db.ok()) {
      noteUnreadable(p, db.error());
      searchSortedInstead(p);
      continue;
    }
    if (!reopen) ++r.Opened;
  }
  {
    std::lock_guard<std::mutex> lock(mapLock_);
    for (auto it = unreadable_.begin(); it != unreadable_.end();) {
      it = unreadable.count(it->first) ? std::next(it) : unreadable_.erase(it);
    }
    unindexedDocs_ = std::make_shared<const std::vector<std::string>>(std::move(unindexed));
    unlisted_ = std::move(unlisted);
    std::vector<UIDIndexPtr> newDBs;
    for (const auto& p : dbs) {
      auto it = UIDindexMap_.find(p);
      if (it != UIDindexMap_.end()) newDBs.push_back(it->second);
    }
    std::vector<ReaderPtr> newIdx;
    for (const auto& p : inprogress) {
      auto it = indexMap_.find(p);
      if (it != indexMap_.end()) newIdx.push_back(it->second);
    }
    UIDIndexFilenames_ = std::move(dbs);
    UIDindexers_ = std::move(newDBs);
    indexFilenames_ = std::move(inprogress);
    indexers_ = std::move(newIdx);
  }
  logger_.Debug().Msgf("Refresh: {}", base::FormatPlusV(r));
  return r;
}

bool FSFinder::sortedCopyIndexed(const std::string& dbPath, const std::string& indexName) {
  UIDIndexPtr db;
  {
    std::lock_guard<std::mutex> lock(mapLock_);
    auto it = UIDindexMap_.find(dbPath);
    if (it == UIDindexMap_.end()) return false;
    db = it->second;
  }
  auto held = db->HasDocument(indexName + ".optimized");
  return held.ok() && *held;
}

}  // namespace retrieval

// The local-disk finder's refresh: each day's tables brought up to date
// with its database and indexes on the mount points, a day at a time.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>

#include <chrono>
#include <set>
#include <thread>

#include "base/dirlist.h"
#include "base/path.h"
#include "index/binary.h"
#include "retrieval/detail/fsfinder.h"

namespace retrieval {

using detail::IsSortedSegmentIndex;
using detail::kDayDB;

base::Result<RefreshResult> FSFinder::MaybeRefresh() {
  if (!refreshed_.load()) {
    // No tables to answer from yet: this lookup waits for the first look.
    std::lock_guard<std::mutex> first(firstRefreshMu_);
    if (!refreshed_.load()) return Refresh();
  }
  {
    std::lock_guard<std::mutex> lock(refreshMu_);
    const auto now = now_();
    if (lastRefresh_ && now - *lastRefresh_ < kRefreshInterval) return RefreshResult{};
    lastRefresh_ = now;
  }
  // Lookups go on from the tables as they are; a day that does not answer
  // keeps this thread alone.
  std::thread([self = shared_from_this()] {
    if (auto r = self->refresh(false); !r.ok()) self->logger_.Error().Err(r.error()).Msg("Failed to refresh");
  }).detach();
  return RefreshResult{};
}

base::Result<RefreshResult> FSFinder::Refresh() { return refresh(true); }

base::Result<RefreshResult> FSFinder::refresh(bool wait) {
  const detail::ElapsedLog done(logger_, "Refresh done");
  {
    std::lock_guard<std::mutex> lock(refreshMu_);
    lastRefresh_ = now_();
  }
  RefreshResult r;
  auto days = updateDays(&r, false);
  if (!days.ok()) return days.error();
  for (const auto& d : *days) {
    if (!takeScan(*d, wait)) continue;
    RefreshResult one = scanDay(*d);
    endScan(*d);
    r.Opened += one.Opened;
    r.Closed += one.Closed;
  }
  refreshed_.store(true);
  logger_.Debug().Msgf("Refresh: {}", base::FormatPlusV(r));
  return r;
}

base::Result<std::vector<std::shared_ptr<FSFinder::Day>>> FSFinder::updateDays(RefreshResult* r, bool news) {
  // Watched before they are listed: a day made after the listing is told of.
  watchMounts();
  auto listed = ListDays(mountpoints_);
  if (!listed.ok()) return base::Wrap(listed.error(), "refresh failed");
  std::vector<std::shared_ptr<Day>> days;
  std::vector<std::string> goneDBs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, std::shared_ptr<Day>> byDir;
    for (const auto& dir : *listed) {
      auto it = dayByDir_.find(dir);
      auto d = it != dayByDir_.end() ? it->second : std::make_shared<Day>(dir);
      // Never scanned: the lookups that come scan it.
      if (news && it == dayByDir_.end()) d->changed = 1;
      byDir.emplace(dir, d);
      days.push_back(d);
    }
    for (const auto& [dir, d] : dayByDir_) {
      if (byDir.count(dir)) continue;
      d->gone = true;
      if (d->db || dayDBs_.count(d->dbPath)) goneDBs.push_back(d->dbPath);
      r->Closed += static_cast<int64_t>(d->inProgress.size()) + (d->db ? 1 : 0);
      if (d->wd >= 0) {
        watched_.erase(d->wd);
        (void)::inotify_rm_watch(watch_, d->wd);
        d->wd = -1;
      }
    }
    days_ = days;
    dayByDir_ = std::move(byDir);
    publishLocked();
  }
  for (const auto& p : goneDBs) closeDayDB(p);
  return days;
}

bool FSFinder::takeScan(Day& d, bool wait) {
  std::unique_lock<std::mutex> lock(mu_);
  if (d.scanning && !wait) return false;
  scanDone_.wait(lock, [&] { return !d.scanning; });
  beginScanLocked(d);
  return true;
}

void FSFinder::beginScanLocked(Day& d) {
  d.scanning = true;
  d.scanFrom = d.changed;
  d.scanSince = std::chrono::steady_clock::now();
  d.lateTold = false;
}

void FSFinder::endScan(Day& d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    endScanLocked(d);
  }
  scanDone_.notify_all();
}

void FSFinder::endScanLocked(Day& d) {
  d.scanning = false;
  d.seen = std::max(d.seen, d.scanFrom);
}

void FSFinder::rescanDay(const std::string& dir) {
  std::shared_ptr<Day> d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = dayByDir_.find(dir);
    if (it == dayByDir_.end()) return;
    d = it->second;
  }
  takeScan(*d, true);
  scanDay(*d);
  endScan(*d);
}

RefreshResult FSFinder::scanDay(Day& d) {
  RefreshResult r;
  // Watched before it is listed: what changes after the listing is told of.
  watchDay(d);
  auto names = base::ListDirSorted(d.dir);
  if (!names.ok()) {
    // What the day showed before stays searched, and lookups know that
    // they may miss what it holds now.
    logger_.Error().Err(names.error()).Msg("Failed to list directory");
    std::lock_guard<std::mutex> lock(mu_);
    d.unlisted = base::Wrapf(names.error(), "the day {} cannot be listed: {}", d.dir, names.error());
    publishLocked();
    return r;
  }
  const std::set<std::string> here(names->begin(), names->end());

  // The database, or the sorted indexes in its place: a day whose database
  // cannot be opened, is being built again, or is not made yet.
  UIDIndexPtr db;
  bool building = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    building = rebuilding_ == d.dbPath;
  }
  if (building) {
    // Its handle goes: it must be closed before the directory is moved.
    closeDayDB(d.dbPath);
  } else if (here.count(kDayDB)) {
    bool opened = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      opened = dayDBs_.count(d.dbPath) > 0;
    }
    auto got = openDayDB(d.dbPath);
    if (got.ok()) {
      db = *got;
      if (!opened) ++r.Opened;
      std::lock_guard<std::mutex> lock(mu_);
      unreadable_.erase(d.dbPath);
    } else {
      noteUnreadable(d.dbPath, got.error());
    }
  }
  std::vector<std::string> sortedInPlaceOfDB;
  if (!db) {
    for (const auto& n : *names) {
      if (IsSortedSegmentIndex(n)) sortedInPlaceOfDB.push_back(base::JoinPaths(d.dir, n));
    }
  }

  if (db ? d.doneWith.lock() != db : !d.doneWithoutDB) {
    d.done.clear();
    d.doneWith = db;
    d.doneWithoutDB = !db;
  }
  std::map<std::string, ReaderPtr> inProgressReaders;
  std::vector<ReaderPtr> inProgress;
  for (const auto& n : *names) {
    if (!n.ends_with(".index") || !IsSortedSegmentIndex(n + ".optimized")) continue;
    const std::string p = base::JoinPaths(d.dir, n), copy = p + ".optimized";
    const bool hasCopy = here.count(n + ".optimized") > 0;
    auto seen = d.done.find(p);
    if (seen != d.done.end()) {
      if (hasCopy && Day::StateOf(copy) == seen->second) continue;
      d.done.erase(seen);
    }
    // Finished, wholly in its sorted copy, and that copy in the day's
    // database: its records are found through the copy. Anything short of
    // that, and the index itself is searched.
    if (hasCopy && !indexer::IndexHeld(p)) {
      const auto state = Day::StateOf(copy);
      auto whole = indexer::SortedCopyHoldsAll(p, copy);
      if (whole.ok() && !*whole) {
        noteDamagedCopy(copy, base::Errorf("the sorted index {} holds less than its index", copy));
      }
      if (state && whole.ok() && *whole) {
        auto held = db ? db->HasFile(copy) : base::Result<bool>(true);
        if (held.ok() && *held) {
          d.done.emplace(p, *state);
          continue;
        }
      }
    }
    auto kept = d.inProgressReaders.find(p);
    ReaderPtr reader = kept != d.inProgressReaders.end() ? kept->second : nullptr;
    if (!reader) {
      auto opened = indexer::GetReader(p);
      if (!opened.ok()) {
        logger_.Error().Err(opened.error()).Str("file", p).Msg("failed to open index");
        continue;
      }
      logger_.Debug().Str("index", p).Msg("Opened in-progress index");
      reader = ReaderPtr(std::move(*opened));
      ++r.Opened;
    }
    inProgressReaders.emplace(p, reader);
    inProgress.push_back(std::move(reader));
  }
  for (const auto& [p, reader] : d.inProgressReaders) {
    if (!inProgressReaders.count(p)) ++r.Closed;
  }
  for (auto it = d.done.begin(); it != d.done.end();) {
    it = here.count(base::BasePath(it->first)) ? std::next(it) : d.done.erase(it);
  }
  d.inProgressReaders = std::move(inProgressReaders);

  std::lock_guard<std::mutex> lock(mu_);
  if (d.gone) return r;
  if (d.db && d.db != db) ++r.Closed;
  d.db = std::move(db);
  d.sortedInPlaceOfDB = std::move(sortedInPlaceOfDB);
  d.unlisted.reset();
  d.inProgress = std::move(inProgress);
  publishLocked();
  return r;
}

std::optional<FSFinder::Day::CopyState> FSFinder::Day::StateOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return CopyState{static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace retrieval

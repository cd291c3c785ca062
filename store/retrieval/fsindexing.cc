// The local-disk finder's background work: each finished sorted index added
// to its day's UID database (a full pass, then from the notification
// queue), and damaged databases built again from their days' sorted indexes.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "base/delay.h"
#include "base/dirlist.h"
#include "base/files.h"
#include "base/path.h"
#include "retrieval/detail/fsfinder.h"

namespace retrieval {

using detail::IsSortedSegmentIndex;
using detail::kDayDB;
using detail::SortedIndexesBeside;

namespace {

// A damaged database whose building again failed is tried again after this.
constexpr std::chrono::seconds kRebuildRetry{60};

// The paths of `when` whose time has come.
std::vector<std::string> Due(const std::map<std::string, std::chrono::steady_clock::time_point>& when) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> due;
  for (const auto& [p, at] : when) {
    if (at <= now) due.push_back(p);
  }
  return due;
}

}  // namespace

base::Status FSFinder::AddToDayDB(const std::string& dbPath, const std::string& sortedPath) {
  UIDIndexPtr db;
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(addMu_);
    auto opened = openDayDB(dbPath);
    if (!opened.ok()) return opened.error();
    db = *opened;
    // A file the database holds as it is (every file at the full pass of a
    // restart) is left alone.
    auto held = db->HasFile(sortedPath);
    if (!held.ok() || !*held) {
      BASE_RETURN_IF_ERROR(db->IndexIndex(sortedPath));
      added = true;
    }
  }
  showDatabase(dbPath, db, added);
  return base::Ok();
}

void FSFinder::showDatabase(const std::string& dbPath, const UIDIndexPtr& db, bool added) {
  std::shared_ptr<Day> d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = dayByDir_.find(base::DirPath(dbPath));
    if (it == dayByDir_.end() || rebuilding_ == dbPath) return;
    if (it->second->db == db) {
      // The file just added is found through the database from the next
      // lookup on, rather than through its index until the next refresh.
      // Where nothing was added the lookups search what they should, and
      // the day is not looked at again: on a disk that stalls, that look
      // would keep the next lookup waiting.
      if (added) ++it->second->changed;
      return;
    }
    d = it->second;
  }
  // A scan under way (perhaps of a day that does not answer) shows it, or
  // the next refresh does.
  if (!takeScan(*d, false)) return;
  scanDay(*d);
  endScan(*d);
}

base::Result<RefreshResult> FSFinder::Index() {
  const detail::ElapsedLog done(logger_, "Index done");
  auto days = ListDays(mountpoints_);
  if (!days.ok()) return base::Wrap(days.error(), "index failed");
  for (const auto& day : *days) {
    auto names = base::ListDirSorted(day);
    if (!names.ok()) return base::Wrap(names.error(), "index failed");
    const std::string db = base::JoinPaths(day, kDayDB);
    for (const auto& n : *names) {
      if (!IsSortedSegmentIndex(n)) continue;
      base::Status st = AddToDayDB(db, base::JoinPaths(day, n));
      if (!st.ok() && st.error().Is(uidindex::Damaged())) {
        // Built again from all of the day's sorted indexes (RebuildDamaged);
        // the other days go on.
        noteUnreadable(db, st.error());
        break;
      }
      BASE_RETURN_IF_ERROR(st);
    }
  }
  return RefreshResult{};
}

base::Result<RefreshResult> FSFinder::indexQueued(notifier::Notifier& queue) {
  const auto start = std::chrono::steady_clock::now();
  int64_t count = 0;
  struct Done {
    const base::Logger& l;
    std::chrono::steady_clock::time_point s;
    const int64_t& n;
    ~Done() {
      if (n > 0) {
        l.Debug().Int("indexed", n).Dur("elapsed", std::chrono::steady_clock::now() - s)
            .Msg("fast index done");
      }
    }
  } done{logger_, start, count};
  auto items = queue.Get();
  if (!items.ok()) return base::Wrap(items.error(), "index failed");
  for (const auto& item : *items) {
    const std::string& path = item.Data;
    logger_.Trace().Str("path", base::BasePath(path)).Msg("fast indexing");
    const std::string db = base::JoinPaths(base::DirPath(path), kDayDB);
    base::Status st = AddToDayDB(db, path);
    if (!st.ok() && st.error().Is(uidindex::Damaged())) {
      // The file is added with all of its day's when the database is built
      // again.
      noteUnreadable(db, st.error());
      BASE_RETURN_IF_ERROR(queue.Remove(item));
      continue;
    }
    if (!st.ok()) {
      logger_.Error().Err(st.error()).Str("file", path).Msg(
          "index failed and will be removed from notifier queue");
      (void)queue.Remove(item);
      return st.error();
    }
    BASE_RETURN_IF_ERROR(queue.Remove(item));
    ++count;
  }
  return RefreshResult{};
}

int FSFinder::RebuildDamaged() {
  std::vector<std::string> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    due = Due(damaged_);
  }
  int built = 0;
  for (const auto& p : due) built += rebuild(p) ? 1 : 0;
  return built;
}

bool FSFinder::rebuild(const std::string& dbPath) {
  auto retryLater = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    damaged_[dbPath] = std::chrono::steady_clock::now() + kRebuildRetry;
    rebuilding_.clear();
  };
  auto sorted = SortedIndexesBeside(dbPath);
  if (!sorted.ok()) {
    logger_.Error().Err(sorted.error()).Str("file", dbPath).Msg("Failed to build the day database again");
    retryLater();
    return false;
  }
  // From here until it is built the day is searched through its sorted
  // indexes, and the handle of a database that opened but failed a lookup
  // goes: it must be closed before its directory is moved.
  std::weak_ptr<uidindex::UIDIndexer> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rebuilding_ = dbPath;
    if (auto it = dayDBs_.find(dbPath); it != dayDBs_.end()) old = it->second;
  }
  rescanDay(base::DirPath(dbPath));
  closeDayDB(dbPath);
  // Lookups that took the handle before give it back within moments.
  for (int i = 0; i < 100 && !old.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!old.expired()) {
    logger_.Warn().Str("file", dbPath).Msg("The day database is still in use; it is built again later");
    retryLater();
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  base::Status st = uidindex::Rebuild(dbPath, *sorted, cfg_.UIDStore);
  if (st.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    damaged_.erase(dbPath);
    rebuilding_.clear();
  } else {
    retryLater();
  }
  if (st.ok()) {
    logger_.Warn().Str("file", dbPath).Str("aside", uidindex::SetAsideName(dbPath))
        .Int("indexes", static_cast<int64_t>(sorted->size()))
        .Dur("elapsed", std::chrono::steady_clock::now() - start)
        .Msg("Damaged day database set aside and built again from its sorted indexes");
  } else {
    logger_.Error().Err(st.error()).Str("file", dbPath)
        .Msg("Failed to build the day database again; its day is searched through its sorted indexes");
  }
  // Opens the new database (and takes the day's sorted indexes off the
  // lookups), or serves the day from them as before.
  rescanDay(base::DirPath(dbPath));
  return st.ok();
}

int FSFinder::RemakeDamagedCopies() {
  std::vector<std::string> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    due = Due(damagedCopies_);
  }
  int made = 0;
  for (const auto& p : due) made += remake(p) ? 1 : 0;
  return made;
}

bool FSFinder::remake(const std::string& path) {
  const std::string index = base::TrimSuffix(path, ".optimized");
  auto later = [&](std::chrono::seconds wait) {
    std::lock_guard<std::mutex> lock(mu_);
    damagedCopies_[path] = std::chrono::steady_clock::now() + wait;
  };
  if (!base::Exists(index)) {
    logger_.Error().Str("file", path).Msg("Damaged sorted index cannot be made again: its segment's index is gone");
    std::lock_guard<std::mutex> lock(mu_);
    damagedCopies_.erase(path);
    return false;
  }
  // Made once its writer has finished it.
  if (indexer::IndexHeld(index)) {
    later(kRebuildRetry);
    return false;
  }
  const std::string tmp = path + ".remade.tmp";
  base::Status st = [&]() -> base::Status {
    auto reader = indexer::GetReader(index);
    if (!reader.ok()) return reader.error();
    BASE_RETURN_IF_ERROR((*reader)->Optimize(tmp));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return base::SysError("rename " + tmp, errno);
    // Added again: its UIDs that the day's database lacks are found.
    return AddToDayDB(base::JoinPaths(base::DirPath(path), kDayDB), path);
  }();
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    logger_.Error().Err(st.error()).Str("file", path).Msg("Failed to make the sorted index again");
    later(kRebuildRetry);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    damagedCopies_.erase(path);
  }
  logger_.Warn().Str("file", path).Msg("Damaged sorted index made again from its segment's index");
  return true;
}

void FSFinder::StartBackground(const base::Context& ctx) {
  std::shared_ptr<FSFinder> self = shared_from_this();
  std::thread([self, ctx] {
    const base::Logger& log = self->logger_;
    log.Debug().Msg("Started Background indexing");
    if (auto r = self->Index(); !r.ok()) log.Error().Err(r.error()).Msg("index failed");
    notifier::Notifier queue(base::JoinPaths(self->mountpoints_.front(), "notifier", "optimized"),
                             log);
    for (;;) {
      self->RebuildDamaged();
      self->RemakeDamagedCopies();
      if (auto r = self->indexQueued(queue); !r.ok()) log.Error().Err(r.error()).Msg("index failed");
      if (!base::Delay(ctx, std::chrono::seconds(1)).ok()) return;
    }
  }).detach();
}

}  // namespace retrieval

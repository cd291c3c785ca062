// The local-disk finder made, and the tables it keeps: the day databases
// it has open, the tables its lookups search, and the days and sorted
// indexes it cannot read.
#include "retrieval/fsfinder.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/path.h"
#include "retrieval/detail/fsfinder.h"
#include "retrieval/lookuphelpers.h"

namespace retrieval {

std::shared_ptr<Finder> NewFSFinder(const base::Configuration& cfg) {
  return std::make_shared<FSFinder>(cfg);
}

FSFinder::Day::Day(std::string d) : dir(std::move(d)), dbPath(base::JoinPaths(dir, detail::kDayDB)) {}

FSFinder::Day::~Day() {
  if (looker.joinable()) looker.detach();
}

FSFinder::FSFinder(const base::Configuration& cfg)
    : cfg_(cfg),
      logger_(base::Log().With("component", "fsfinder")),
      checks_(detail::NewRunChecks()),
      mountpoints_(cfg.Mountpoints),
      now_([] { return std::chrono::steady_clock::now(); }),
      tables_(std::make_shared<const Tables>()) {
  if (mountpoints_.empty() && !cfg.Root.empty()) mountpoints_.push_back(cfg.Root);
  // The threads that ask day databases side by side are made now, not by
  // the first request.
  (void)LookupHelpers();
  watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0) {
    logger_.Warn().Err(base::SysError("inotify_init1", errno))
        .Msg("Day directories are not watched: lookups find their new files at the next refresh");
  }
}

FSFinder::~FSFinder() {
  if (watch_ >= 0) ::close(watch_);
}

void FSFinder::noteUnreadable(const std::string& dbPath, const base::Error& err) {
  const bool damaged = err.Is(uidindex::Damaged());
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (damaged) damaged_.emplace(dbPath, std::chrono::steady_clock::now());
    std::string& said = unreadable_[dbPath];
    if (said == err.Message()) return;
    said = err.Message();
  }
  logger_.Error().Err(err).Str("file", dbPath).Bool("damaged", damaged)
      .Msg("Day database cannot be read; its day is searched through its sorted indexes");
}

void FSFinder::noteDamagedCopy(const std::string& path, const base::Error& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!damagedCopies_.emplace(path, std::chrono::steady_clock::now()).second) return;
  }
  logger_.Error().Err(why).Str("file", path)
      .Msg("Sorted index does not hold what it should; it is made again from its segment's index");
}

base::Result<UIDIndexPtr> FSFinder::openDayDB(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = dayDBs_.find(path);
  if (it != dayDBs_.end()) {
    if (!it->second->ReadOnly()) return it->second;
    // Opened read-only while another process held it: take it over once
    // that process is gone, so this process can index and see new files.
    auto db = uidindex::New(path, cfg_.UIDStore);
    if (!db.ok() || (*db)->ReadOnly()) return it->second;
    UIDIndexPtr old = std::exchange(it->second, UIDIndexPtr(std::move(*db)));
    bool shown = false;
    for (auto& d : days_) {
      if (d->db != old) continue;
      d->db = it->second;
      shown = true;
    }
    if (shown) publishLocked();
    return it->second;
  }
  auto db = uidindex::New(path, cfg_.UIDStore);
  if (!db.ok()) return db.error();
  UIDIndexPtr p(std::move(*db));
  dayDBs_[path] = p;
  return p;
}

void FSFinder::closeDayDB(const std::string& path) {
  UIDIndexPtr drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = dayDBs_.find(path);
    if (it == dayDBs_.end()) return;
    drop = std::move(it->second);
    dayDBs_.erase(it);
  }
  // Closed by its last holder (a lookup may still be using it).
}

// Opened for the lookup that asks, and let go when it lets go of it: a
// sorted index is mapped only while a lookup reads it, so one that
// retention deletes gives its blocks back once the lookups that had it end.
base::Result<ReaderPtr> FSFinder::OpenIndex(const std::string& path) {
  auto reader = indexer::GetReader(path);
  if (!reader.ok()) return reader.error();
  return ReaderPtr(std::move(*reader));
}

std::shared_ptr<const FSFinder::Tables> FSFinder::tables() {
  std::optional<base::Error> behind = catchUp();
  std::shared_ptr<const Tables> t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t = tables_;
  }
  if (!behind || t->unlisted) return t;
  // A day that changed is searched as its last look found it: what it
  // holds now may be missed.
  auto late = std::make_shared<Tables>(*t);
  late->unlisted = std::move(behind);
  return late;
}

void FSFinder::publishLocked() {
  auto t = std::make_shared<Tables>();
  for (const auto& d : days_) {
    if (d->db) t->dbs.push_back(d->db);
    t->sortedInPlaceOfDB.insert(t->sortedInPlaceOfDB.end(), d->sortedInPlaceOfDB.begin(), d->sortedInPlaceOfDB.end());
    if (!t->unlisted && d->unlisted) t->unlisted = d->unlisted;
    t->inProgress.insert(t->inProgress.end(), d->inProgress.begin(), d->inProgress.end());
  }
  tables_ = std::move(t);
}

}  // namespace retrieval

#include "retrieval/fsfinder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/delay.h"
#include "base/dirlist.h"
#include "base/files.h"
#include "base/path.h"
#include "retrieval/lookuppool.h"
#include "vfs/vfs.h"

namespace finder {

namespace {

constexpr const char* kDayDB = "day.index.pdb";
// The day databases one lookup asks at a time.
constexpr size_t kLookupsAtOnce = 16;
// A range is searched a batch of matches at a time, so that a download
// whose client is slow holds one batch.
constexpr size_t kRangeBatch = 1024;

bool IsDayName(const std::string& name) {
  int y, m, d;
  return std::sscanf(name.c_str(), "%d-%d-%d", &y, &m, &d) == 3;
}

bool IsSortedSegmentIndex(const std::string& name) {
  return name.ends_with(".index.optimized") && name != "daily.index.optimized";
}

// The sorted segment indexes of the day whose database is `dbPath`.
base::Result<std::vector<std::string>> SortedIndexesBeside(const std::string& dbPath) {
  const std::string day = base::DirPath(dbPath);
  auto names = base::ListDirSorted(day);
  if (!names.ok()) {
    return base::Wrapf(names.error(), "the sorted indexes of {} cannot be listed: {}", day, names.error());
  }
  std::vector<std::string> out;
  for (const auto& n : *names) {
    if (IsSortedSegmentIndex(n)) out.push_back(base::JoinPaths(day, n));
  }
  return out;
}

// A damaged database whose building again failed is tried again after this.
constexpr std::chrono::seconds kRebuildRetry{60};

constexpr int64_t kRecordHeaderSize = 16;
// Record headers are read through a window of this size: one read covers
// the headers of many small records, and a large record costs one read.
constexpr size_t kHeaderWindow = 65536;

bool AtEnd(const base::Error& e) {
  return e.Is(base::ErrorKind::UnexpectedEnd) || e.Is(base::ErrorKind::EndOfStream);
}

// What a segment holds at a run's bytes.
enum class RunHeld {
  Records,   // PCAP records that fill the run exactly
  Beyond,    // the segment ends first: bytes that never reached it, or gone
  Other,     // bytes that are no such records: the segment is damaged
};

// Checks the record headers at the run's bytes: each captures no more than
// kLargestCapture, and the last ends where the run does. Seeks only
// forward within a run, so that the runs of an S2 segment whose seek index
// is not written yet can be checked in the order of their offsets. An
// error is a read that failed before the segment's end.
base::Result<RunHeld> recordsFill(vfs::ReadSeekCloser& seg, const indexer::Location& run,
                                  std::vector<uint8_t>& window) {
  const int64_t end = run.Offset + run.Length;
  int64_t at = run.Offset;
  int64_t winAt = 0, winEnd = 0;
  // Fills the window from `at`; false at the segment's end.
  auto fill = [&]() -> base::Result<bool> {
    if (auto pos = seg.Seek(at, SEEK_SET); !pos.ok()) {
      if (AtEnd(pos.error())) return false;
      return pos.error();
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(window.size()), end - at));
    base::IOResult r = base::ReadFull(seg, base::MutableBytes(window.data(), want));
    if (!r.ok() && !AtEnd(*r.err)) return *r.err;
    winAt = at;
    winEnd = at + static_cast<int64_t>(r.n);
    return r.n == want;
  };
  while (at < end) {
    if (end - at < kRecordHeaderSize) return RunHeld::Other;
    if (at < winAt || at + kRecordHeaderSize > winEnd) {
      auto whole = fill();
      if (!whole.ok()) return whole.error();
      if (at + kRecordHeaderSize > winEnd) return RunHeld::Beyond;
    }
    const uint8_t* h = window.data() + (at - winAt);
    const uint32_t caplen =
        uint32_t{h[8]} | uint32_t{h[9]} << 8 | uint32_t{h[10]} << 16 | uint32_t{h[11]} << 24;
    if (caplen > kLargestCapture) return RunHeld::Other;
    at += kRecordHeaderSize + caplen;
  }
  if (at != end) return RunHeld::Other;
  // The last record's bytes must be there too.
  if (winEnd >= end) return RunHeld::Records;
  at = end - 1;
  auto whole = fill();
  if (!whole.ok()) return whole.error();
  return winEnd >= end ? RunHeld::Records : RunHeld::Beyond;
}

// A segment file as it is now: a verdict on its bytes holds while these stay.
struct SegmentStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const SegmentStamp&) const = default;
};

std::optional<SegmentStamp> StampOf(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return SegmentStamp{st.st_dev, st.st_ino, st.st_size,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

class RunChecks {
 public:
  std::optional<RunHeld> Find(const indexer::Location& run, const SegmentStamp& stamp) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kept_.find(run);
    if (it == kept_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second.held;
  }
  void Keep(const indexer::Location& run, const SegmentStamp& stamp, RunHeld held) {
    std::lock_guard<std::mutex> lock(mu_);
    // Bounded: once full, what was kept goes at once.
    if (kept_.size() >= kMost) kept_.clear();
    kept_[run] = Verdict{stamp, held};
  }

 private:
  static constexpr size_t kMost = 16384;
  struct Verdict {
    SegmentStamp stamp;
    RunHeld held;
  };
  struct Hash {
    size_t operator()(const indexer::Location& l) const {
      return std::hash<std::string>()(l.Filename) ^ std::hash<int64_t>()(l.Offset * 31 + l.Length);
    }
  };
  std::mutex mu_;
  std::unordered_map<indexer::Location, Verdict, Hash> kept_;
};

std::vector<indexer::Location> readableRuns(const base::Logger& logger, std::vector<indexer::Location> runs,
                                            std::optional<base::Error>* damaged, RunChecks* checks) {
  std::map<std::string, std::vector<size_t>> byFile;
  for (size_t i = 0; i < runs.size(); ++i) byFile[runs[i].Filename].push_back(i);
  std::vector<char> keep(runs.size(), 0);
  std::vector<uint8_t> window;
  for (auto& [file, which] : byFile) {
    const std::optional<SegmentStamp> stamp = StampOf(file);
    std::unique_ptr<vfs::ReadSeekCloser> seg;
    bool openFailed = !stamp;
    std::stable_sort(which.begin(), which.end(),
                     [&](size_t a, size_t b) { return runs[a].Offset < runs[b].Offset; });
    int64_t other = 0;
    std::optional<base::Error> failed;
    for (size_t i : which) {
      if (openFailed) break;
      std::optional<RunHeld> known = checks ? checks->Find(runs[i], *stamp) : std::nullopt;
      if (!known) {
        if (!seg) {
          auto opened = vfs::Open(file);
          if (!opened.ok()) {
            openFailed = true;
            break;
          }
          seg = std::move(*opened);
        }
        if (window.empty()) window.resize(kHeaderWindow);
        auto held = recordsFill(*seg, runs[i], window);
        if (!held.ok()) {
          if (!failed) failed = held.error();
          ++other;
          continue;
        }
        known = *held;
        if (checks) checks->Keep(runs[i], *stamp, *held);
      }
      keep[i] = *known == RunHeld::Records;
      other += *known == RunHeld::Other ? 1 : 0;
    }
    if (openFailed) logger.Error().Str("file", file).Msg("Failed to open pcap");
    if (seg) (void)seg->Close();
    if (failed) logger.Error().Err(*failed).Str("file", file).Msg("Failed to read pcap");
    if (other > 0 && damaged && !*damaged) {
      *damaged = failed
                     ? base::Wrapf(*failed, "the segment {} could not be read: {}", file, *failed)
                     : base::Errorf("the segment {} holds other bytes than the records its index names there", file);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) runs[kept] = std::move(runs[i]);
    ++kept;
  }
  if (kept < runs.size()) {
    logger.Warn().Int("dropped", static_cast<int64_t>(runs.size() - kept))
        .Msg("Index names bytes its segment does not hold; left out");
  }
  runs.resize(kept);
  return runs;
}

base::Result<std::vector<std::string>> listDays(const std::vector<std::string>& mountpoints) {
  std::vector<std::string> days;
  for (const auto& mp : mountpoints) {
    // A name like a day's that is no directory (a stray file) holds nothing
    // to serve; listing it would end the full indexing pass.
    auto names = base::ListSubdirsSorted(mp);
    if (!names.ok()) return base::Wrap(names.error(), "listDays failed");
    for (const auto& n : *names) {
      if (IsDayName(n)) days.push_back(base::JoinPaths(mp, n));
    }
  }
  return days;
}

std::shared_ptr<FSFinder> NewFSFinder(const base::Configuration& cfg) {
  return std::make_shared<FSFinder>(cfg);
}

FSFinder::FSFinder(const base::Configuration& cfg)
    : cfg_(cfg),
      logger_(base::Log().With("component", "fsfinder")),
      checks_(std::make_shared<RunChecks>()),
      mountpoints_(cfg.Mountpoints),
      now_([] { return std::chrono::steady_clock::now(); }) {
  if (mountpoints_.empty() && !cfg.Root.empty()) mountpoints_.push_back(cfg.Root);
  // The threads that ask day databases side by side are made now, not by
  // the first request.
  (void)LookupPool::Shared();
}

// ---- refresh ----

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
  const auto start = std::chrono::steady_clock::now();
  struct Done {
    const base::Logger& l;
    std::chrono::steady_clock::time_point s;
    ~Done() { l.Debug().Dur("elapsed", std::chrono::steady_clock::now() - s).Msg("Refresh done"); }
  } done{logger_, start};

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
  auto standIn = [&](const std::string& p) {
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
      standIn(p);
      continue;
    }
    auto db = OpenOrCreateUIDIndex(p);
    if (!db.ok()) {
      noteUnreadable(p, db.error());
      standIn(p);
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

void FSFinder::noteUnreadable(const std::string& dbPath, const base::Error& err) {
  const bool damaged = err.Is(uidindex::Damaged());
  {
    std::lock_guard<std::mutex> lock(mapLock_);
    if (damaged) damaged_.emplace(dbPath, std::chrono::steady_clock::now());
    std::string& said = unreadable_[dbPath];
    if (said == err.Message()) return;
    said = err.Message();
  }
  logger_.Error().Err(err).Str("file", dbPath).Bool("damaged", damaged)
      .Msg("Day database cannot be read; its day is searched through its sorted indexes");
}

base::Result<UIDIndexPtr> FSFinder::OpenOrCreateUIDIndex(const std::string& path) {
  std::lock_guard<std::mutex> lock(mapLock_);
  auto it = UIDindexMap_.find(path);
  if (it != UIDindexMap_.end()) {
    if (!it->second->ReadOnly()) return it->second;
    // Opened read-only while another process held it: take it over once
    // that process is gone, so this process can index and see new files.
    auto db = uidindex::New(path, cfg_.UIDStore);
    if (!db.ok() || (*db)->ReadOnly()) return it->second;
    it->second = UIDIndexPtr(std::move(*db));
    for (auto& d : UIDindexers_) {
      if (d->Path == path) d = it->second;
    }
    return it->second;
  }
  auto db = uidindex::New(path, cfg_.UIDStore);
  if (!db.ok()) return db.error();
  UIDIndexPtr p(std::move(*db));
  UIDindexMap_[path] = p;
  return p;
}

void FSFinder::CloseUIDIndex(const std::string& path) {
  UIDIndexPtr drop;
  {
    std::lock_guard<std::mutex> lock(mapLock_);
    auto it = UIDindexMap_.find(path);
    if (it == UIDindexMap_.end()) return;
    drop = std::move(it->second);
    UIDindexMap_.erase(it);
  }
  // Closed by its last holder (a lookup may still be using it).
}

void FSFinder::CloseIndex(const std::string& path) {
  ReaderPtr drop;
  {
    std::lock_guard<std::mutex> lock(mapLock_);
    auto it = indexMap_.find(path);
    if (it == indexMap_.end()) return;
    drop = std::move(it->second);
    indexMap_.erase(it);
  }
}

// ---- background indexing ----

base::Status FSFinder::doIndex(const std::string& dbPath, const std::string& sortedPath) {
  std::lock_guard<std::mutex> lock(refreshLock_);
  auto db = OpenOrCreateUIDIndex(dbPath);
  if (!db.ok()) return db.error();
  return (*db)->IndexIndex(sortedPath);
}

base::Result<RefreshResult> FSFinder::Index() {
  const auto start = std::chrono::steady_clock::now();
  struct Done {
    const base::Logger& l;
    std::chrono::steady_clock::time_point s;
    ~Done() { l.Debug().Dur("elapsed", std::chrono::steady_clock::now() - s).Msg("Index done"); }
  } done{logger_, start};
  auto days = listDays(mountpoints_);
  if (!days.ok()) return base::Wrap(days.error(), "index failed");
  for (const auto& day : *days) {
    auto names = base::ListDirSorted(day);
    if (!names.ok()) return base::Wrap(names.error(), "index failed");
    const std::string db = base::JoinPaths(day, kDayDB);
    for (const auto& n : *names) {
      if (!IsSortedSegmentIndex(n)) continue;
      base::Status st = doIndex(db, base::JoinPaths(day, n));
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

base::Result<RefreshResult> FSFinder::IndexFast(notifier::Notifier& queue) {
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
    base::Status st = doIndex(db, path);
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
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mapLock_);
    for (const auto& [p, when] : damaged_) {
      if (when <= now) due.push_back(p);
    }
  }
  int built = 0;
  for (const auto& p : due) built += rebuild(p) ? 1 : 0;
  return built;
}

bool FSFinder::rebuild(const std::string& dbPath) {
  auto retryLater = [&] {
    std::lock_guard<std::mutex> lock(mapLock_);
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
    std::lock_guard<std::mutex> refresh(refreshLock_);
    std::lock_guard<std::mutex> lock(mapLock_);
    rebuilding_ = dbPath;
    if (auto it = UIDindexMap_.find(dbPath); it != UIDindexMap_.end()) {
      old = it->second;
      UIDindexMap_.erase(it);
    }
    std::erase_if(UIDindexers_, [&](const UIDIndexPtr& d) { return d->Path == dbPath; });
    std::erase(UIDIndexFilenames_, dbPath);
    auto docs = std::make_shared<std::vector<std::string>>();
    if (unindexedDocs_) *docs = *unindexedDocs_;
    const std::string day = base::DirPath(dbPath);
    std::erase_if(*docs, [&](const std::string& d) { return base::DirPath(d) == day; });
    docs->insert(docs->end(), sorted->begin(), sorted->end());
    unindexedDocs_ = std::move(docs);
  }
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
    std::lock_guard<std::mutex> lock(mapLock_);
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
  if (auto r = Refresh(); !r.ok()) logger_.Error().Err(r.error()).Msg("Failed to refresh");
  return st.ok();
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
      if (auto r = self->IndexFast(queue); !r.ok()) log.Error().Err(r.error()).Msg("index failed");
      if (!base::Delay(ctx, std::chrono::seconds(1)).ok()) return;
    }
  }).detach();
}

// ---- lookups ----

FSFinder::Tables FSFinder::tables() {
  std::lock_guard<std::mutex> lock(mapLock_);
  return Tables{UIDindexers_, unindexedDocs_, unlisted_, indexers_};
}

base::Result<std::vector<std::string>> FSFinder::documents(const std::string& uid,
                                                           std::optional<base::Error>* incomplete) {
  return documentsIn(tables(), uid, incomplete);
}

std::vector<std::string> FSFinder::documentsIn(const Tables& t, const std::string& uid,
                                               std::optional<base::Error>* incomplete) {
  struct DayDocs {
    std::vector<std::string> paths;
    std::optional<base::Error> unlisted;
  };
  std::vector<DayDocs> days(t.dbs.size());
  // Each day's database is asked on a thread of its own where one is free,
  // so that days on a slow disk are waited for side by side.
  LookupPool::Shared().Run(t.dbs.size(), kLookupsAtOnce, [&](size_t i) {
    const UIDIndexPtr& db = t.dbs[i];
    DayDocs& out = days[i];
    auto names = db->Lookup(uid);
    if (!names.ok()) {
      // A database that cannot answer says nothing about the UID: its day
      // is searched through all of its sorted indexes.
      noteUnreadable(db->Path, names.error());
      auto sorted = SortedIndexesBeside(db->Path);
      if (sorted.ok()) {
        out.paths = std::move(*sorted);
      } else {
        out.unlisted = sorted.error();
      }
      return;
    }
    const std::string dir = base::DirPath(db->Path);
    out.paths.reserve(names->size());
    for (const auto& n : *names) out.paths.push_back(base::JoinPaths(dir, n));
  });
  std::vector<std::string> out;
  std::optional<base::Error> unlisted = t.unlisted;
  for (auto& d : days) {
    out.insert(out.end(), std::make_move_iterator(d.paths.begin()), std::make_move_iterator(d.paths.end()));
    if (!unlisted && d.unlisted) unlisted = std::move(d.unlisted);
  }
  if (t.unindexed) out.insert(out.end(), t.unindexed->begin(), t.unindexed->end());
  if (incomplete && unlisted && !*incomplete) *incomplete = std::move(unlisted);
  return out;
}

base::Result<ReaderPtr> FSFinder::OpenIndex(const std::string& path) {
  std::lock_guard<std::mutex> lock(mapLock_);
  auto it = indexMap_.find(path);
  if (it != indexMap_.end()) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      indexMap_.erase(it);
      return base::Errorf("Index file {} doesn't exists, maybe deleted during retention", path);
    }
    return it->second;
  }
  auto reader = indexer::GetReader(path);
  if (!reader.ok()) return reader.error();
  ReaderPtr p(std::move(*reader));
  indexMap_[path] = p;
  return p;
}

base::Result<Containing> FSFinder::containingIndexes(const std::string& uid) {
  // The databases and the indexes being written as of one moment: a
  // refresh after it may drop an index whose sorted copy its database came
  // to hold only after this lookup asked it.
  const Tables t = tables();
  Containing c;
  c.docs = documentsIn(t, uid, &c.incomplete);
  std::set<std::string> opened;
  for (const auto& d : c.docs) {
    auto r = OpenIndex(d);
    if (!r.ok()) {
      logger_.Warn().Err(r.error()).Msg("failed to open referenced index");
      ++c.missing;
      // Retention deletes sorted indexes that the databases still name; one
      // that is still there should have been read.
      if (!c.incomplete && base::Exists(d)) {
        c.incomplete = base::Wrapf(r.error(), "the sorted index {} cannot be read: {}", d, r.error());
      }
      continue;
    }
    c.readers.push_back(std::move(*r));
    opened.insert(d);
  }
  // An index whose writer has finished it is searched here until a refresh
  // finds its sorted copy in its day's database; once the copy is among
  // the indexes searched, its records come from the copy alone.
  for (const auto& r : t.inprogress) {
    if (!opened.count(r->String() + ".optimized")) c.readers.push_back(r);
  }
  return c;
}

namespace {

// What a search of `r` that failed with `err` leaves unread. An index whose
// last record is not whole (its writer is appending it, or died) ends the
// search before it: that record names nothing yet, and nothing is missed.
std::optional<base::Error> SearchCutShort(const indexer::Reader& r, const base::Error& err) {
  if (AtEnd(err)) return std::nullopt;
  return base::Wrapf(err, "the index {} could not be searched to its end: {}", r.String(), err);
}

}  // namespace

int64_t FSFinder::GetUIDSizeBytesFromIndexers(const std::string& uid,
                                              const std::vector<ReaderPtr>& readers,
                                              std::optional<base::Error>* incomplete) {
  int64_t total = 0;
  for (const auto& r : readers) {
    indexer::FindResult f = r->FindUID(uid);
    if (f.err) {
      logger_.Error().Err(*f.err).Str("index", r->String()).Msg("Failed to search index");
      if (incomplete && !*incomplete) *incomplete = SearchCutShort(*r, *f.err);
    }
    for (const auto& l : readableRuns(logger_, std::move(f.locations), incomplete, checks())) {
      total += l.Length;
    }
  }
  return total > 0 ? total + static_cast<int64_t>(PCAPGlobalHeader().size()) : total;
}

int64_t FSFinder::GetUIDSizeBytes(const std::string& uid) {
  auto c = containingIndexes(uid);
  if (!c.ok()) {
    logger_.Error().Err(c.error()).Msg("Failed to search index");
    return 0;
  }
  return GetUIDSizeBytesFromIndexers(uid, c->readers);
}

base::Result<int64_t> FSFinder::GetUIDSize(const std::string& uid) {
  auto c = containingIndexes(uid);
  if (!c.ok()) return base::Wrap(c.error(), "Failed to search index");
  std::optional<base::Error> incomplete = c->incomplete;
  int64_t size = GetUIDSizeBytesFromIndexers(uid, c->readers, &incomplete);
  if (size == 0 && incomplete) return *incomplete;
  return size;
}

// ---- streams ----

void RunReader::Add(std::vector<indexer::Location> runs) {
  runs_ = std::move(runs);
  next_ = 0;
  at_ = 0;
}

void RunReader::CloseSegment() {
  if (seg_) (void)seg_->Close();
  seg_.reset();
  // The next run opens its segment, also the one just closed.
  haveCur_ = false;
}

base::IOResult RunReader::Read(base::MutableBytes buf) {
  size_t n = 0;
  while (n < buf.size() && next_ < runs_.size()) {
    const indexer::Location& run = runs_[next_];
    if (at_ == 0) {
      if (!haveCur_ || run.Filename != cur_) {
        CloseSegment();
        auto seg = vfs::Open(run.Filename);
        if (!seg.ok()) {
          logger_.Error().Err(seg.error()).Str("file", run.Filename).Msg("Failed to open pcap");
        } else {
          seg_ = std::move(*seg);
        }
        // Either way the file is now current, so its other runs are skipped
        // without a second attempt.
        cur_ = run.Filename;
        haveCur_ = true;
      }
      if (!seg_) {
        next_++;
        continue;
      }
      auto pos = seg_->Seek(run.Offset, SEEK_SET);
      if (!pos.ok()) return {n, base::Wrapf(pos.error(), "Failed to seek pcap {}: {}", run.Filename, pos.error())};
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(run.Length - at_, static_cast<int64_t>(buf.size() - n)));
    base::IOResult rd = base::ReadFull(*seg_, buf.subspan(n, want));
    n += rd.n;
    at_ += static_cast<int64_t>(rd.n);
    if (!rd.ok() && want > 0) {
      base::Error e = rd.err->Is(base::ErrorKind::EndOfStream) ? base::UnexpectedEnd() : *rd.err;
      return {n, base::Wrapf(e, "Failed to read pcap {}: {}", run.Filename, e)};
    }
    if (at_ >= run.Length) {
      next_++;
      at_ = 0;
    }
  }
  return {n, std::nullopt};
}

namespace {

// Reads a stream's bytes straight from the segments as they are asked for:
// the PCAP header (with `header`), then the runs of each index in turn.
class RunStream : public Stream {
 public:
  RunStream(std::shared_ptr<FSFinder> f, bool header)
      : f_(std::move(f)), runs_(f_->logger()), headerAt_(header ? 0 : PCAPGlobalHeader().size()) {}
  base::IOResult Read(base::MutableBytes buf) override {
    if (!started_) {
      started_ = true;
      auto c = f_->containingIndexes(Key());
      if (!c.ok()) {
        failed_ = base::Wrap(c.error(), "Failed to search index");
      } else {
        readers_ = std::move(c->readers);
        incomplete_ = std::move(c->incomplete);
      }
    }
    size_t n = 0;
    const std::string& hdr = PCAPGlobalHeader();
    if (headerAt_ < hdr.size()) {
      n = std::min(buf.size(), hdr.size() - headerAt_);
      std::memcpy(buf.data(), hdr.data() + headerAt_, n);
      headerAt_ += n;
    }
    if (failed_) return {n, failed_};
    while (n < buf.size()) {
      if (!runs_.Empty()) {
        base::IOResult r = runs_.Read(buf.subspan(n));
        n += r.n;
        if (!r.ok()) return {n, r.err};
        continue;
      }
      // Everything that could be read has been; what could not ends the
      // stream with its error, so that a reader to the end learns of it.
      if (reader_ >= readers_.size()) return {n, incomplete_ ? *incomplete_ : base::EndOfStream()};
      auto more = Next(*readers_[reader_]);
      if (!more.ok()) return {n, more.error()};
      if (!*more) reader_++;
    }
    return {n, std::nullopt};
  }
  base::Status Close() override {
    runs_.CloseSegment();
    readers_.clear();
    return base::Ok();
  }

 protected:
  // The index the reader's lookups start from.
  virtual const std::string& Key() const = 0;
  // Gives the reader's next runs to `runs`; false once it has no more.
  virtual base::Result<bool> Next(indexer::Reader& r) = 0;

  std::shared_ptr<FSFinder> f_;
  RunReader runs_;
  std::optional<base::Error> incomplete_;

 private:
  size_t headerAt_;
  bool started_ = false;
  std::optional<base::Error> failed_;
  std::vector<ReaderPtr> readers_;
  size_t reader_ = 0;
};

// One UID's capture.
class UIDStream : public RunStream {
 public:
  UIDStream(std::shared_ptr<FSFinder> f, std::string uid) : RunStream(std::move(f), true), uid_(std::move(uid)) {}

 private:
  const std::string& Key() const override { return uid_; }
  base::Result<bool> Next(indexer::Reader& r) override {
    const base::Logger& log = f_->logger();
    indexer::FindResult f = r.FindUID(uid_);
    if (f.err) {
      log.Error().Err(*f.err).Str("index", r.String())
          .Int("matches", static_cast<int64_t>(f.locations.size()))
          .Msg("Failed to search index completely continue with matches");
      if (!incomplete_) incomplete_ = SearchCutShort(r, *f.err);
    }
    if (!f.locations.empty()) {
      log.Trace().Str("index", r.String())
          .Int("matches", static_cast<int64_t>(f.locations.size())).Msg("index match");
      // The segment read last is closed before the next runs' segments are
      // looked at: a download holds one file at a time.
      runs_.CloseSegment();
      // The same runs the size counted, so the stream is as long as announced.
      runs_.Add(readableRuns(log, std::move(f.locations), &incomplete_, f_->checks()));
    }
    return false;
  }
  std::string uid_;
};

// The runs of every UID in [start, end], a batch of each index's matches at
// a time: a batch resumes the search past the matches taken before.
class RangeStream : public RunStream {
 public:
  RangeStream(std::shared_ptr<FSFinder> f, std::string start, std::string end)
      : RunStream(std::move(f), false), start_(std::move(start)), end_(std::move(end)) {}

 private:
  const std::string& Key() const override { return start_; }
  base::Result<bool> Next(indexer::Reader& r) override {
    static const base::Error kFull("batch full");
    std::vector<indexer::Location> batch;
    size_t seen = 0;
    base::Status st = r.FindRange(start_, end_, [&](const indexer::Location& loc) -> base::Status {
      if (seen++ < skip_) return base::Ok();
      batch.push_back(loc);
      if (batch.size() == kRangeBatch) return kFull;
      return base::Ok();
    });
    if (!st.ok() && !st.error().Is(kFull)) {
      return base::Wrapf(st.error(), "Failed to search index {}: {}", r.String(), st.error());
    }
    bool more = batch.size() == kRangeBatch;
    skip_ = more ? skip_ + batch.size() : 0;
    runs_.Add(readableRuns(f_->logger(), std::move(batch), &incomplete_, f_->checks()));
    return more;
  }
  std::string start_, end_;
  size_t skip_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Stream>> FSFinder::GetFile(const std::string& uid) {
  return std::unique_ptr<Stream>(new UIDStream(shared_from_this(), uid));
}

base::Result<std::unique_ptr<Stream>> FSFinder::GetRange(const std::string& start,
                                                         const std::string& end) {
  return std::unique_ptr<Stream>(new RangeStream(shared_from_this(), start, end));
}

}  // namespace finder

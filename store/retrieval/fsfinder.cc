#include "retrieval/fsfinder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "base/delay.h"
#include "base/dirlist.h"
#include "base/files.h"
#include "base/path.h"
#include "base/taskgroup.h"
#include "vfs/vfs.h"

namespace finder {

namespace {

constexpr const char* kDayDB = "day.index.pdb";
constexpr size_t kMaxLookups = 16;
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

// How far a segment's uncompressed bytes reach, looked at as far as `want`;
// -1 when the segment cannot be opened.
int64_t readableEnd(const std::string& segment, int64_t want) {
  if (!segment.ends_with(".s2")) {
    struct stat st;
    return ::stat(segment.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  auto f = vfs::Open(segment);
  if (!f.ok()) return -1;
  if (auto end = (*f)->Seek(0, SEEK_END); end.ok()) return *end;
  // No seek index yet (still being written, or its writer died): as far as
  // its whole blocks go.
  if ((*f)->Seek(want, SEEK_SET).ok()) return want;
  auto at = (*f)->Seek(0, SEEK_CUR);
  return at.ok() ? *at : 0;
}

}  // namespace

std::vector<indexer::Location> readableRuns(const base::Logger& logger, std::vector<indexer::Location> runs) {
  std::map<std::string, int64_t> want;
  for (const auto& r : runs) {
    int64_t& w = want[r.Filename];
    w = std::max(w, r.Offset + r.Length);
  }
  std::map<std::string, int64_t> end;
  for (const auto& [file, w] : want) {
    int64_t e = readableEnd(file, w);
    if (e < 0) logger.Error().Str("file", file).Msg("Failed to open pcap");
    end[file] = e;
  }
  size_t kept = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].Offset + runs[i].Length > end[runs[i].Filename]) continue;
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
      mountpoints_(cfg.Mountpoints),
      now_([] { return std::chrono::steady_clock::now(); }) {
  if (mountpoints_.empty() && !cfg.Root.empty()) mountpoints_.push_back(cfg.Root);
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

base::Result<RefreshResult> FSFinder::Refresh() { return refreshLocked(); }

base::Result<RefreshResult> FSFinder::refreshLocked() {
  const auto start = std::chrono::steady_clock::now();
  struct Done {
    const base::Logger& l;
    std::chrono::steady_clock::time_point s;
    ~Done() { l.Debug().Dur("elapsed", std::chrono::steady_clock::now() - s).Msg("Refresh done"); }
  } done{logger_, start};

  auto days = listDays(mountpoints_);
  if (!days.ok()) return base::Wrap(days.error(), "refresh failed");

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
      if (base::Exists(p + ".opened")) {
        inprogress.push_back(p);
        seen.insert(p);
      }
    }
  }

  RefreshResult r;
  std::vector<std::string> oldDBs, oldIdx;
  {
    std::lock_guard<std::mutex> lock(mapLock_);
    oldDBs = UIDIndexFilenames_;
    oldIdx = indexFilenames_;
  }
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
  for (const auto& p : dbs) {
    bool reopen = false;
    {
      std::lock_guard<std::mutex> lock(mapLock_);
      auto it = UIDindexMap_.find(p);
      if (it != UIDindexMap_.end()) {
        if (!it->second->ReadOnly()) continue;
        reopen = true;  // OpenOrCreateUIDIndex tries read-write again
      }
    }
    auto db = OpenOrCreateUIDIndex(p);
    if (!db.ok()) {
      logger_.Error().Err(db.error()).Str("file", p).Msg("failed to open index");
      continue;
    }
    if (!reopen) ++r.Opened;
  }
  {
    std::lock_guard<std::mutex> lock(mapLock_);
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
    for (const auto& n : *names) {
      if (!IsSortedSegmentIndex(n)) continue;
      BASE_RETURN_IF_ERROR(doIndex(base::JoinPaths(day, kDayDB), base::JoinPaths(day, n)));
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
    base::Status st = doIndex(base::JoinPaths(base::DirPath(path), kDayDB), path);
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

void FSFinder::StartBackground(const base::Context& ctx) {
  std::shared_ptr<FSFinder> self = shared_from_this();
  std::thread([self, ctx] {
    const base::Logger& log = self->logger_;
    log.Debug().Msg("Started Background indexing");
    if (auto r = self->Index(); !r.ok()) log.Error().Err(r.error()).Msg("index failed");
    notifier::Notifier queue(base::JoinPaths(self->mountpoints_.front(), "notifier", "optimized"),
                             log);
    for (;;) {
      if (auto r = self->IndexFast(queue); !r.ok()) log.Error().Err(r.error()).Msg("index failed");
      if (!base::Delay(ctx, std::chrono::seconds(1)).ok()) return;
    }
  }).detach();
}

// ---- lookups ----

base::Result<std::vector<std::string>> FSFinder::documents(const std::string& uid) {
  std::vector<UIDIndexPtr> dbs;
  {
    std::lock_guard<std::mutex> lock(mapLock_);
    dbs = UIDindexers_;
  }
  std::vector<std::vector<std::string>> slots(dbs.size());
  auto lookup = [&](size_t i) -> base::Status {
    auto names = dbs[i]->Lookup(uid);
    if (!names.ok()) {
      logger_.Error().Err(names.error()).Msg("index lookup failed");
      return base::Ok();
    }
    std::string dir = base::DirPath(dbs[i]->Path);
    for (const auto& n : *names) slots[i].push_back(base::JoinPaths(dir, n));
    return base::Ok();
  };
  if (dbs.size() == 1) {
    (void)lookup(0);  // no task needed for a single day
  } else if (!dbs.empty()) {
    base::TaskGroup g;
    g.SetLimit(static_cast<int>(kMaxLookups));
    for (size_t i = 0; i < dbs.size(); ++i) g.Start([&, i] { return lookup(i); });
    (void)g.Wait();
  }
  std::vector<std::string> out;
  for (auto& s : slots) out.insert(out.end(), s.begin(), s.end());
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
  Containing c;
  auto docs = documents(uid);
  if (!docs.ok()) return docs.error();
  c.docs = std::move(*docs);
  for (const auto& d : c.docs) {
    auto r = OpenIndex(d);
    if (!r.ok()) {
      logger_.Warn().Err(r.error()).Msg("failed to open referenced index");
      ++c.missing;
      continue;
    }
    c.readers.push_back(std::move(*r));
  }
  std::lock_guard<std::mutex> lock(mapLock_);
  c.readers.insert(c.readers.end(), indexers_.begin(), indexers_.end());
  return c;
}

int64_t FSFinder::GetUIDSizeBytesFromIndexers(const std::string& uid,
                                              const std::vector<ReaderPtr>& readers) {
  int64_t total = 0;
  for (const auto& r : readers) {
    indexer::FindResult f = r->FindUID(uid);
    if (f.err) logger_.Error().Err(*f.err).Str("index", r->String()).Msg("Failed to search index");
    for (const auto& l : readableRuns(logger_, std::move(f.locations))) total += l.Length;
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

// ---- streams ----

void RunReader::Add(std::vector<indexer::Location> runs) {
  runs_ = std::move(runs);
  next_ = 0;
  at_ = 0;
}

void RunReader::CloseSegment() {
  if (seg_) (void)seg_->Close();
  seg_.reset();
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
      if (reader_ >= readers_.size()) return {n, base::EndOfStream()};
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
    }
    if (!f.locations.empty()) {
      log.Trace().Str("index", r.String())
          .Int("matches", static_cast<int64_t>(f.locations.size())).Msg("index match");
      // The same runs the size counted, so the stream is as long as announced.
      runs_.Add(readableRuns(log, std::move(f.locations)));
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
    runs_.Add(std::move(batch));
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

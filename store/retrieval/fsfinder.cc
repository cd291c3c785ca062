#include "retrieval/fsfinder.h"

#include <atomic>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <thread>

#include "base/delay.h"
#include "base/dirlist.h"
#include "base/path.h"
#include "base/taskgroup.h"
#include "retrieval/pipe.h"
#include "vfs/vfs.h"

namespace finder {

namespace {

constexpr const char* kDayDB = "day.index.pdb";
constexpr size_t kMaxLookups = 16;
// A download's producer holds its buffer full while the client is slow to
// take it. Large buffers make fast downloads fast, so they are lent from a
// budget that all copies together cannot exceed, and a copy that finds the
// budget spent (by clients that stalled, say) goes through a small one:
// thousands of stalled downloads then hold the budget and a small buffer
// each.
constexpr size_t kCopyBuffer = 1 << 20;
constexpr size_t kSmallCopyBuffer = 64 << 10;
constexpr int64_t kCopyBufferBudget = 128 << 20;
std::atomic<int64_t> copyBudgetLeft{kCopyBufferBudget};

size_t TakeCopyBuffer() {
  if (copyBudgetLeft.fetch_sub(kCopyBuffer) >= static_cast<int64_t>(kCopyBuffer)) return kCopyBuffer;
  copyBudgetLeft += kCopyBuffer;
  return kSmallCopyBuffer;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDayName(const std::string& name) {
  int y, m, d;
  return std::sscanf(name.c_str(), "%d-%d-%d", &y, &m, &d) == 3;
}

bool IsSortedSegmentIndex(const std::string& name) {
  return EndsWith(name, ".index.optimized") && name != "daily.index.optimized";
}

// How far a segment's uncompressed bytes reach, looked at as far as `want`;
// -1 when the segment cannot be opened.
int64_t readableEnd(const std::string& segment, int64_t want) {
  if (!EndsWith(segment, ".s2")) {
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
    if (Exists(db)) {
      dbs.push_back(db);
      seen.insert(db);
    }
    auto names = base::ListDirSorted(day);
    if (!names.ok()) {
      logger_.Error().Err(names.error()).Msg("Failed to list directory");
      continue;
    }
    for (const auto& n : *names) {
      if (!EndsWith(n, ".index")) continue;
      std::string p = base::JoinPaths(day, n);
      if (Exists(p + ".opened")) {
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

PageBuffer::~PageBuffer() {
  if (p_) ::munmap(p_, n_);
}

bool PageBuffer::Allocate(size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  p_ = static_cast<uint8_t*>(p);
  n_ = n;
  return true;
}

RunCopier::~RunCopier() {
  CloseSegment();
  if (buf_.size() == kCopyBuffer) copyBudgetLeft += kCopyBuffer;
}

void RunCopier::CloseSegment() {
  if (seg_) (void)seg_->Close();
  seg_.reset();
}

base::IOResult RunCopier::Copy(base::Writer& sink, const indexer::Location& run) {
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
  if (!seg_) return {};
  auto pos = seg_->Seek(run.Offset, SEEK_SET);
  if (!pos.ok()) return {0, base::Wrapf(pos.error(), "Failed to seek pcap {}: {}", run.Filename, pos.error())};
  if (buf_.empty()) {
    size_t n = TakeCopyBuffer();
    if (!buf_.Allocate(n)) {
      if (n == kCopyBuffer) copyBudgetLeft += kCopyBuffer;
      return {0, base::SysError("Failed to read pcap " + run.Filename + ": copy buffer", ENOMEM)};
    }
  }
  size_t copied = 0;
  int64_t left = run.Length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf_.size())));
    base::IOResult rd = base::ReadFull(*seg_, base::MutableBytes(buf_.data(), want));
    if (rd.n > 0) {
      base::IOResult wr = sink.Write(base::Bytes(buf_.data(), rd.n));
      copied += wr.n;
      if (!wr.ok()) return {copied, base::Wrapf(*wr.err, "Failed to read pcap {}: {}", run.Filename, *wr.err)};
      left -= static_cast<int64_t>(rd.n);
    }
    if (!rd.ok()) {
      base::Error e = rd.err->Is(base::ErrorKind::EndOfStream) ? base::UnexpectedEnd() : *rd.err;
      return {copied, base::Wrapf(e, "Failed to read pcap {}: {}", run.Filename, e)};
    }
  }
  return {copied, std::nullopt};
}

base::IOResult WriteOffsets(const base::Logger& logger, base::Writer& sink,
                            const std::vector<indexer::Location>& runs) {
  RunCopier copier(logger);
  size_t total = 0;
  for (const auto& run : runs) {
    base::IOResult r = copier.Copy(sink, run);
    total += r.n;
    if (!r.ok()) return {total, r.err};
  }
  return {total, std::nullopt};
}

base::IOResult FSFinder::WriteUID(const std::string& uid, base::Writer& sink) {
  const std::string& hdr = PCAPGlobalHeader();
  base::IOResult h = sink.Write(base::AsBytes(hdr));
  if (!h.ok()) return h;
  size_t count = hdr.size();
  auto c = containingIndexes(uid);
  if (!c.ok()) return {0, base::Wrap(c.error(), "Failed to search index")};
  for (const auto& r : c->readers) {
    indexer::FindResult f = r->FindUID(uid);
    if (f.err) {
      logger_.Error().Err(*f.err).Str("index", r->String())
          .Int("matches", static_cast<int64_t>(f.locations.size()))
          .Msg("Failed to search index completely continue with matches");
    }
    if (f.locations.empty()) continue;
    logger_.Trace().Str("index", r->String())
        .Int("matches", static_cast<int64_t>(f.locations.size())).Msg("index match");
    // The same runs the size counted, so the stream is as long as announced.
    base::IOResult w = WriteOffsets(logger_, sink, readableRuns(logger_, std::move(f.locations)));
    count += w.n;
    if (!w.ok()) return {count, w.err};
  }
  return {count, std::nullopt};
}

base::IOResult FSFinder::WriteRange(const std::string& start, const std::string& end,
                                    base::Writer& sink) {
  auto c = containingIndexes(start);
  if (!c.ok()) return {0, base::Wrap(c.error(), "Failed to search index")};
  RunCopier copier(logger_);
  size_t total = 0;
  for (const auto& r : c->readers) {
    base::Status st = r->FindRange(start, end, [&](const indexer::Location& loc) -> base::Status {
      base::IOResult w = copier.Copy(sink, loc);
      total += w.n;
      if (!w.ok()) return *w.err;
      return base::Ok();
    });
    if (!st.ok()) {
      return {total, base::Wrapf(st.error(), "Failed to search index {}: {}", r->String(), st.error())};
    }
  }
  return {total, std::nullopt};
}

namespace {

class RangeStream : public Stream {
 public:
  RangeStream(std::shared_ptr<FSFinder> f, std::string start, std::string end)
      : f_(std::move(f)), start_(std::move(start)), end_(std::move(end)) {}
  base::IOResult Read(base::MutableBytes) override {
    return {0, base::Error("Not implemented")};
  }
  base::Status Close() override { return base::Ok(); }
  base::IOResult WriteTo(base::Writer& sink) override { return f_->WriteRange(start_, end_, sink); }

 private:
  std::shared_ptr<FSFinder> f_;
  std::string start_, end_;
};

class PipeStream : public Stream {
 public:
  explicit PipeStream(std::unique_ptr<pipeio::PipeReader> r) : r_(std::move(r)) {}
  base::IOResult Read(base::MutableBytes buf) override { return r_->Read(buf); }
  base::Status Close() override { return r_->Close(); }
  base::IOResult WriteTo(base::Writer& sink) override { return r_->WriteTo(sink); }

 private:
  std::unique_ptr<pipeio::PipeReader> r_;
};

}  // namespace

base::Result<std::unique_ptr<Stream>> FSFinder::GetFile(const std::string& uid) {
  auto [r, w] = pipeio::NewPipe();
  std::shared_ptr<FSFinder> self = shared_from_this();
  std::thread([self, uid, w = std::move(w)]() mutable {
    base::IOResult res = self->WriteUID(uid, *w);
    // Let go of the finder before the reader can see the end, so whoever
    // holds the last reference releases the databases on its own thread.
    self.reset();
    w->CloseWithError(res.err);
  }).detach();
  return std::unique_ptr<Stream>(new PipeStream(std::move(r)));
}

base::Result<std::unique_ptr<Stream>> FSFinder::GetRange(const std::string& start,
                                                         const std::string& end) {
  return std::unique_ptr<Stream>(new RangeStream(shared_from_this(), start, end));
}

}  // namespace finder

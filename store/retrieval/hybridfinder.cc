#include "retrieval/hybridfinder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/plainlog.h"
#include "retrieval/detail/fsfinder.h"
#include "tier/archivenames.h"
#include "vfs/pcapformat.h"
#include "vfs/vfs.h"

namespace retrieval {

namespace {

constexpr std::string_view kSorted = ".index.optimized";
constexpr int64_t kHeader = vfs::kPCAPHeaderSize;

// The sensor's own store, for the archives whose index this node fetches
// and for local copies that no marker has bound to a store yet.
std::shared_ptr<objectstore::ObjectStore> OwnStore(const objectstore::Configuration& c) {
  if (c.Bucket.empty()) return nullptr;
  auto s = objectstore::New(c);
  if (!s.ok()) {
    base::PlainPrintf("Failed to init objectstore {}: {}", base::FormatPlusV(c), s.error());
    return nullptr;
  }
  return *s;
}

// The archive, read through `own` where no marker has bound its copy to a
// store yet.
tier::OStoreIndex WithOwnStore(tier::OStoreIndex ix, const std::shared_ptr<objectstore::ObjectStore>& own) {
  if (!ix.ostore) ix.ostore = own;
  return ix;
}

// The archive of the segment an archive name names on a day, its index
// fetched from the store where its local copy is gone.
using ArchiveOf = std::function<std::optional<tier::OStoreIndex>(const std::string& day, const std::string& archive)>;

// A UID's stream made of its plan's parts, read as it is asked for: the
// PCAP file header, then each part's records, the runs of a local part
// straight from its segment, an archive's members fetched as they are
// reached. A local part whose segment is gone by then (retention deleted
// it) is read from the segment's archive, found through `archiveOf`, when
// that holds as many bytes of the UID's records as its runs; else its runs
// are left out, and the stream ends short of its size.
class PartsStream : public Stream {
 public:
  // Its requests to the store end with `ctx`.
  PartsStream(std::string uid, HybridFinder::Plan plan, std::shared_ptr<FSFinder> fs, std::string root,
              base::Context ctx, ArchiveOf archiveOf)
      : uid_(std::move(uid)),
        plan_(std::move(plan)),
        fs_(std::move(fs)),
        root_(std::move(root)),
        ctx_(std::move(ctx)),
        archiveOf_(std::move(archiveOf)),
        runs_(fs_->logger()) {}

  bool MayStall() const override {
    return std::any_of(plan_.parts.begin(), plan_.parts.end(), [](const auto& p) { return p.index.has_value(); });
  }

  base::IOResult Read(base::MutableBytes buf) override {
    size_t n = vfs::CopyPCAPGlobalHeader(buf, headerAt_);
    while (n < buf.size()) {
      if (!runs_.Empty()) {
        base::IOResult r = runs_.Read(buf.subspan(n));
        n += r.n;
        if (!r.ok()) return {n, r.err};
        continue;
      }
      if (archive_) {
        base::IOResult r = archive_->Read(buf.subspan(n));
        n += r.n;
        got_ += static_cast<int64_t>(r.n);
        if (r.ok()) continue;
        // Short of what its members hold: a fetch failed, and the stream
        // ends here. At their end, what its index named that the archive
        // does not hold was left out, and the stream goes on.
        if (got_ < want_) return {n, r.err};
        if (!r.err->Is(base::ErrorKind::EndOfStream) && !leftOut_) leftOut_ = r.err;
        closeArchive();
        continue;
      }
      if (next_ >= plan_.parts.size()) {
        if (plan_.incomplete) return {n, plan_.incomplete};
        return {n, leftOut_ ? *leftOut_ : base::EndOfStream()};
      }
      const HybridFinder::Part& part = plan_.parts[next_];
      if (!part.index) {
        // The segment read last is closed first: a download holds one file
        // at a time.
        runs_.CloseSegment();
        auto seg = vfs::Open(part.runs.front().Filename);
        if (seg.ok()) {
          runs_.Add(part.runs, std::move(*seg));
          ++next_;
          continue;
        }
        std::optional<tier::OStoreIndex> ix;
        if (seg.error().Is(base::ErrorKind::NotFound)) {
          // What it has goes first, before the wait for the archive.
          if (n > 0) return {n, std::nullopt};
          ix = archiveInPlaceOf(part);
        }
        if (!ix) {
          // Its runs are left out (the run reader logs why).
          runs_.Add(part.runs);
          ++next_;
          continue;
        }
        auto st = openArchive(*ix, body(part));
        if (!st.ok()) return {n, st.error()};
        if (!*st) runs_.Add(part.runs);
        ++next_;
        continue;
      }
      // What it has goes first, before the wait for the archive.
      if (n > 0) return {n, std::nullopt};
      if (auto st = openArchive(*part.index); !st.ok()) return {n, st.error()};
      ++next_;
    }
    return {n, std::nullopt};
  }

  base::Status Close() override {
    runs_.CloseSegment();
    closeArchive();
    next_ = plan_.parts.size();
    return base::Ok();
  }

 private:
  // The archive of the segment of the local part, which is gone: none where
  // its name is no segment's or another part names its archive too (a
  // segment of that name on another mount point).
  std::optional<tier::OStoreIndex> archiveInPlaceOf(const HybridFinder::Part& part) const {
    if (!archiveOf_ || !tier::archiveNameOf(base::BasePath(part.runs.front().Filename))) return std::nullopt;
    const auto same = std::count_if(plan_.parts.begin(), plan_.parts.end(), [&](const HybridFinder::Part& p) {
      return p.day == part.day && p.archive == part.archive;
    });
    if (same != 1) return std::nullopt;
    return archiveOf_(part.day, part.archive);
  }
  static int64_t body(const HybridFinder::Part& part) {
    int64_t n = 0;
    for (const indexer::Location& l : part.runs) n += l.Length;
    return n;
  }

  // The archive's members as the size counted them, past the header of
  // their own reader; with `body`, only when their records are that many
  // bytes (false: they are not, and the archive is not read).
  base::Result<bool> openArchive(const tier::OStoreIndex& ix, std::optional<int64_t> body = std::nullopt) {
    std::optional<base::Error> leftOut;
    const int64_t size =
        tier::StreamSize(tier::FindMembers(uid_, {ix}, root_, &leftOut, ctx_, MemberCheckSteps()));
    if (body && (size <= 0 || size - kHeader != *body)) return false;
    if (leftOut && !leftOut_) leftOut_ = leftOut;
    if (size <= 0) return true;
    archive_ = std::make_unique<tier::ArchiveReader>(uid_, std::vector<tier::OStoreIndex>{ix}, root_, ctx_,
                                                     MemberCheckSteps());
    uint8_t own[kHeader];
    base::IOResult h = base::ReadFull(*archive_, base::MutableBytes(own, sizeof own));
    if (!h.ok()) {
      closeArchive();
      return *h.err;
    }
    want_ = size - kHeader;
    got_ = 0;
    return true;
  }
  void closeArchive() {
    if (archive_) (void)archive_->Close();
    archive_.reset();
  }

  std::string uid_;
  HybridFinder::Plan plan_;
  std::shared_ptr<FSFinder> fs_;
  std::string root_;
  base::Context ctx_;
  ArchiveOf archiveOf_;
  RunReader runs_;
  size_t headerAt_ = 0;
  size_t next_ = 0;
  std::unique_ptr<tier::ArchiveReader> archive_;
  int64_t want_ = 0, got_ = 0;
  std::optional<base::Error> leftOut_;
};

}  // namespace

class HybridFinder::Archives {
 public:
  Archives(std::shared_ptr<OSFinder> os, std::string sensorPath, std::string root,
           std::shared_ptr<objectstore::ObjectStore> own)
      : os_(std::move(os)),
        sensorPath_(std::move(sensorPath)),
        root_(std::move(root)),
        own_(own),
        bucket_(std::move(own), root_) {}

  // The archive of the segment `archive` names on `day`, through its local
  // copy or the store; `p` gets what its plan should know of a fetch.
  std::optional<tier::OStoreIndex> of(const std::string& day, const std::string& archive, bool fetch,
                                      const base::Context& ctx, Plan& p);

 private:
  std::shared_ptr<OSFinder> os_;
  std::string sensorPath_;
  std::string root_;
  std::shared_ptr<objectstore::ObjectStore> own_;
  BucketIndexes bucket_;
};

HybridFinder::HybridFinder(const base::Configuration& cfg)
    : osfinder_(std::make_shared<OSFinder>(cfg)),
      fsfinder_(std::make_shared<FSFinder>(cfg)),
      root_(cfg.Root),
      ownCopies_(base::JoinPaths(tier::localUidRoot(cfg.Root), cfg.OS.Path)),
      own_(OwnStore(cfg.OS)),
      archives_(std::make_shared<Archives>(osfinder_, cfg.OS.Path, cfg.Root, own_)) {}

void HybridFinder::StartBackground(const base::Context& ctx) {
  ctx_ = ctx;
  osfinder_->StartBackground(ctx);
  fsfinder_->StartBackground(ctx);
}

base::Result<RefreshResult> HybridFinder::Refresh() {
  auto fs = fsfinder_->Refresh();
  auto os = osfinder_->Refresh();
  if (!fs.ok()) return os;
  if (!os.ok()) return *fs;
  return RefreshResult{fs->Opened + os->Opened, fs->Closed + os->Closed};
}

base::Result<RefreshResult> HybridFinder::MaybeRefresh() {
  // The local-disk finder keeps its own interval and, once it has tables to
  // answer from, refreshes on a thread of its own: a stalled day directory
  // holds up no lookup here either.
  auto fs = fsfinder_->MaybeRefresh();
  std::lock_guard lock(refreshLock_);
  auto now = std::chrono::steady_clock::now();
  if (lastRefresh_ && now - *lastRefresh_ < kRefreshInterval) return fs;
  auto os = osfinder_->Refresh();
  lastRefresh_ = std::chrono::steady_clock::now();
  if (!fs.ok()) return os;
  if (!os.ok()) return *fs;
  return RefreshResult{fs->Opened + os->Opened, fs->Closed + os->Closed};
}

std::optional<std::pair<std::string, std::string>> HybridFinder::ownArchive(const std::string& copy) const {
  constexpr std::string_view kCopy = ".zip.uids";
  const std::string name = base::BasePath(copy);
  if (!std::string_view(name).ends_with(kCopy)) return std::nullopt;
  const std::string dir = base::DirPath(copy);
  if (base::DirPath(dir) != ownCopies_) return std::nullopt;
  return std::pair(base::BasePath(dir), name.substr(0, name.size() - std::strlen(".uids")));
}

std::optional<tier::OStoreIndex> HybridFinder::Archives::of(const std::string& day, const std::string& archive,
                                                            bool fetch, const base::Context& ctx, Plan& p) {
  const std::string key = base::JoinPaths(sensorPath_, day, archive);
  const std::string copy = tier::localUidFilePath(root_, key);
  if (auto ix = os_->Lookup(copy)) return WithOwnStore(std::move(*ix), own_);
  // A copy made since the object-store finder last looked.
  if (base::Exists(copy)) {
    if (auto r = indexer::NewZIPIndexReader(copy); r.ok()) {
      return tier::OStoreIndex{std::shared_ptr<indexer::ZIPIndexReader>(std::move(*r)), own_};
    }
  }
  if (!bucket_.CanFetch()) return std::nullopt;
  if (!fetch) {
    p.wouldFetch = true;
    return std::nullopt;
  }
  auto found = bucket_.Find(ctx, key);
  if (!found.ok()) {
    if (!p.incomplete) {
      p.incomplete = base::Wrapf(found.error(), "the index of the archive {} could not be fetched: {}", key,
                                 found.error());
    }
    return std::nullopt;
  }
  return *found;
}

base::Result<HybridFinder::Plan> HybridFinder::plan(const std::string& uid, bool fetch, const base::Context& ctx) {
  auto c = fsfinder_->ContainingIndexes(uid);
  if (!c.ok()) return c.error();
  Plan p;
  p.incomplete = c->incomplete;
  std::set<std::pair<std::string, std::string>> seen;  // day, archive

  // The runs on local disk, by segment.
  std::vector<std::string> segments;
  std::map<std::string, std::vector<indexer::Location>> runs;
  std::set<std::string> searched;
  for (const ReaderPtr& r : c->readers) {
    searched.insert(r->String());
    indexer::FindResult f = r->FindUID(uid);
    if (f.err) {
      fsfinder_->logger().Error().Err(*f.err).Str("index", r->String()).Msg("Failed to search index");
      if (!p.incomplete) p.incomplete = detail::SearchCutShort(*r, *f.err);
    }
    for (indexer::Location& l : f.locations) {
      auto& list = runs[l.Filename];
      if (list.empty()) segments.push_back(l.Filename);
      list.push_back(std::move(l));
    }
  }
  for (const std::string& seg : segments) {
    const std::string day = base::BasePath(base::DirPath(seg));
    const auto archive = tier::archiveNameOf(base::BasePath(seg));
    std::optional<base::Error> damaged;
    auto readable = ReadableRuns(fsfinder_->logger(), std::move(runs[seg]), &damaged, fsfinder_->checks());
    Part part{day, archive.value_or(base::BasePath(seg)), {}, std::nullopt};
    // Deleted by retention, or damaged: its archive holds what it held.
    // (Two mount points may hold segments of one name; their archive is
    // taken once.)
    const bool first = seen.emplace(part.day, part.archive).second;
    if ((readable.empty() || damaged) && archive && first) part.index = archives_->of(day, *archive, fetch, ctx, p);
    if (!part.index) {
      if (damaged && !p.incomplete) p.incomplete = std::move(damaged);
      if (readable.empty()) continue;
      part.runs = std::move(readable);
    }
    p.parts.push_back(std::move(part));
  }

  // Segments whose sorted index is gone as well, as their day's database
  // names them.
  for (const std::string& d : c->docs) {
    if (searched.count(d)) continue;
    const std::string name = base::BasePath(d);
    if (!std::string_view(name).ends_with(kSorted)) continue;
    const auto archive = tier::archiveNameOf(name.substr(0, name.size() - kSorted.size()));
    if (!archive) continue;
    const std::string day = base::BasePath(base::DirPath(d));
    if (!seen.emplace(day, *archive).second) continue;
    if (auto ix = archives_->of(day, *archive, fetch, ctx, p)) {
      p.parts.push_back(Part{day, *archive, {}, std::move(ix)});
    }
  }

  // The sensor's other archives whose copies name the UID: their days'
  // databases are gone with the rest of those days.
  for (const tier::OStoreIndex& ix : osfinder_->Indexers()) {
    if (!ix.idx) continue;
    auto where = ownArchive(ix.idx->String());
    if (!where || seen.count(*where)) continue;
    if (ix.idx->FindUID(uid).locations.empty()) continue;
    seen.insert(*where);
    p.parts.push_back(Part{where->first, where->second, {}, WithOwnStore(ix, own_)});
  }

  std::stable_sort(p.parts.begin(), p.parts.end(), [](const Part& a, const Part& b) {
    return std::tie(a.day, a.archive) < std::tie(b.day, b.archive);
  });
  return p;
}

base::Result<HybridFinder::Plan> HybridFinder::logged(const std::string& uid, const char* what,
                                                      const base::Context& ctx) {
  auto p = plan(uid, true, ctx);
  if (!p.ok()) {
    base::Log().Debug().Str("UID", base::LogCut(uid)).Err(p.error()).Msgf("{}- Cannot find secondary indexes.", what);
    return p;
  }
  int64_t archives = 0;
  for (const Part& part : p->parts) archives += part.index ? 1 : 0;
  const int64_t local = static_cast<int64_t>(p->parts.size()) - archives;
  const char* from = archives == 0 ? "fsfinder" : local == 0 ? "osfinder" : "fsfinder and osfinder";
  base::Log().Debug().Str("UID", base::LogCut(uid)).Int("local", local).Int("archives", archives)
      .Msgf("{}- Use {}.", what, from);
  return p;
}

base::Result<std::unique_ptr<Stream>> HybridFinder::GetFile(const std::string& uid) { return GetFileFor(uid, ctx_); }

base::Result<std::unique_ptr<Stream>> HybridFinder::GetFileFor(const std::string& uid, const base::Context& ctx) {
  auto p = logged(uid, "GetFile", ctx);
  if (!p.ok()) return p.error();
  // The segments that go meanwhile are read from their archives, found as
  // the plan finds them.
  ArchiveOf archiveOf = [archives = archives_, ctx](const std::string& day, const std::string& archive) {
    Plan scratch;
    return archives->of(day, archive, true, ctx, scratch);
  };
  return std::unique_ptr<Stream>(new PartsStream(uid, std::move(*p), fsfinder_, root_, ctx, std::move(archiveOf)));
}

int64_t HybridFinder::GetUIDSizeBytes(const std::string& uid) { return GetUIDSize(uid).value_or(0); }

base::Result<int64_t> HybridFinder::GetUIDSize(const std::string& uid) { return GetUIDSizeFor(uid, ctx_); }

base::Result<int64_t> HybridFinder::GetUIDSizeFor(const std::string& uid, const base::Context& ctx) {
  auto p = logged(uid, "GetUIDSizeBytes", ctx);
  if (!p.ok()) return p.error();
  int64_t body = 0;
  std::vector<tier::OStoreIndex> archives;
  for (const Part& part : p->parts) {
    if (part.index) {
      archives.push_back(*part.index);
      continue;
    }
    for (const indexer::Location& l : part.runs) body += l.Length;
  }
  std::optional<base::Error> leftOut;
  if (!archives.empty()) {
    // The members the stream will fetch, so that it is as long as announced.
    const int64_t size =
        tier::StreamSize(tier::FindMembers(uid, archives, root_, &leftOut, ctx, MemberCheckSteps()));
    if (size > 0) body += size - kHeader;
  }
  if (body > 0) return body + kHeader;
  // Nothing found, but what could not be read might have held it.
  if (p->incomplete) return *p->incomplete;
  if (leftOut) return *leftOut;
  return int64_t{0};
}

bool HybridFinder::MayStall(const std::string& uid) {
  auto p = plan(uid, false);
  if (!p.ok()) return false;
  return p->wouldFetch ||
         std::any_of(p->parts.begin(), p->parts.end(), [](const Part& part) { return part.index.has_value(); });
}

base::Result<std::unique_ptr<Stream>> HybridFinder::GetRange(const std::string&, const std::string&) {
  return base::Error("Not implemented");
}

}  // namespace retrieval

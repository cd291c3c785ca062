/*
 * Keeps the set of open archive indexes in step with the files on disk and answers lookups of a
 * UID from them. A refresh first turns sensor markers into object stores, then lists the index
 * files, and last closes, opens and binds readers and publishes the new list. refreshMu_ lets one
 * refresh run at a time and guards the stores; m_, taken after it, guards the readers and the
 * published list. Lookups copy that list under m_ and work on the copy unlocked, so a slow store
 * request does not hold up a refresh.
 */
#include "retrieval/osfinder.h"

#include <sys/stat.h>

#include <set>

#include "base/dirlist.h"
#include "base/path.h"
#include "base/plainlog.h"
#include "base/valuefmt.h"
#include "objectstore/localfs.h"
#include "retrieval/lookuphelpers.h"
#include "tier/archivenames.h"
#include "tier/uploader.h"

namespace retrieval {

namespace {

// The archives' stream of one UID, fetched and decoded as it is read.
class ArchiveStream : public Stream {
 public:
  explicit ArchiveStream(std::unique_ptr<tier::ArchiveReader> r) : r_(std::move(r)) {}
  base::IOResult Read(base::MutableBytes b) override { return r_->Read(b); }
  base::Status Close() override { return r_->Close(); }
  bool MayStall() const override { return true; }

 private:
  std::unique_ptr<tier::ArchiveReader> r_;
};

class EmptyStream : public Stream {
 public:
  base::IOResult Read(base::MutableBytes) override { return {0, base::EndOfStream()}; }
  base::Status Close() override { return base::Ok(); }
};

}  // namespace

// A lookup whose helpers are all busy (a store that stalls holding them)
// checks the rest itself, one after the other.
tier::Steps MemberCheckSteps() {
  return [](size_t n, const std::function<void(size_t)>& step) {
    // The limit counts the calling thread too: 15 helpers and the caller make 16. The function
    // captures nothing, so it may outlive the finder that handed it on.
    MemberCheckHelpers().Run(n, kLookupHelpers + 1, step);
  };
}

OSFinder::OSFinder(const base::Configuration& cfg) : root_(cfg.Root), own_(cfg.OS) {}

// ctx_ is written without a lock, so this has to run before other threads start lookups that read
// it.
void OSFinder::StartBackground(const base::Context& ctx) {
  (void)MemberCheckHelpers();
  ctx_ = ctx;
}

// A peer's marker must not choose where this node sends requests: only this
// node's implementation is accepted, and a custom endpoint or a local
// directory only when it is this node's own. Two spellings of one directory
// ("/srv/bucket", "/srv/bucket/", "/srv//bucket") are the same directory.
base::Result<std::shared_ptr<objectstore::ObjectStore>> OSFinder::storeFor(
    const objectstore::Configuration& c) {
  if (c.Implementation != own_.Implementation) {
    return base::Errorf("implementation {} is not this node's ({})", c.Implementation, own_.Implementation);
  }
  // An empty endpoint passes, since it names no host of its own.
  if (!c.Endpoint.empty() && c.Endpoint != own_.Endpoint) {
    return base::Errorf("endpoint {} is not this node's", c.Endpoint);
  }
  if (c.Implementation == "local" && base::CleanPath(c.Bucket) != base::CleanPath(own_.Bucket)) {
    return base::Errorf("local store {} is not this node's ({})", c.Bucket, own_.Bucket);
  }
  return objectstore::New(c);
}

// Callers that come together queue on refreshMu_; the later ones then find lastRefresh_ recent and
// return an empty result, unless the refresh took longer than the interval.
base::Result<RefreshResult> OSFinder::MaybeRefresh() {
  std::lock_guard lock(refreshMu_);
  auto now = std::chrono::steady_clock::now();
  if (lastRefresh_ && now - *lastRefresh_ < kRefreshInterval) return RefreshResult{};
  // Set before the work, so a refresh that fails also uses up the interval and is not repeated by
  // each request.
  lastRefresh_ = now;
  return refreshLocked();
}

// Ignores the interval and leaves lastRefresh_ alone, so a MaybeRefresh right after it may refresh
// again.
base::Result<RefreshResult> OSFinder::Refresh() {
  std::lock_guard lock(refreshMu_);
  return refreshLocked();
}

// Needs refreshMu_ held. Errors return before m_ is taken, so a failed refresh leaves the
// published indexes as they were, though stores it already added stay.
base::Result<RefreshResult> OSFinder::refreshLocked() {
  std::string sensors = base::JoinPaths(root_, "sensors");
  auto names = base::ListDirSorted(sensors);
  if (!names.ok()) return base::Wrap(names.error(), "Refresh failed");
  for (const std::string& n : *names) {
    std::string p = base::JoinPaths(sensors, n);
    std::string data = [&] {
      std::string out;
      if (FILE* f = std::fopen(p.c_str(), "rb")) {
        char buf[4096];
        size_t k;
        while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, k);
        std::fclose(f);
      }
      return out;
    }();
    auto m = tier::DecodeMarker(data);
    if (!m.ok()) {
      base::PlainPrintf("Failed to read marker {} {}", p, m.error());
      continue;
    }
    // The first marker whose store opens settles a Path for the life of the finder; a later change
    // to that marker has no effect. A store that failed is not entered and is tried again at the
    // next refresh.
    if (ostores_.count(m->Path)) continue;
    objectstore::Configuration c{m->Implementation, m->Bucket, m->Region, m->Path, m->Endpoint};
    base::PlainPrintf("Initializing object store: {}", base::FormatPlusV(c));
    auto s = storeFor(c);
    if (!s.ok()) {
      base::PlainPrintf("Failed to init objectstore {}: {}", base::FormatPlusV(c), s.error());
      continue;
    }
    ostores_[m->Path] = *s;
  }
  std::string indexes = tier::localUidRoot(root_);
  auto sensorDirs = base::ListDirSorted(indexes);
  if (!sensorDirs.ok()) return base::Wrap(sensorDirs.error(), "Refresh failed");
  std::vector<std::pair<std::string, std::string>> list;  // path, sensor
  for (const std::string& sensor : *sensorDirs) {
    std::string sd = base::JoinPaths(indexes, sensor);
    // Only directories: a stray file named like a day would otherwise
    // fail every refresh.
    auto days = base::ListSubdirsSorted(sd);
    // A sensor that cannot be listed drops out of the list, so its readers are closed below and
    // opened again once listing works. A day that cannot be listed fails the whole refresh
    // instead.
    if (!days.ok()) continue;
    for (const std::string& day : *days) {
      if (!base::IsDayName(day)) continue;
      std::string dd = base::JoinPaths(sd, day);
      std::string daily = base::JoinPaths(dd, "daily.index.optimized");
      struct stat st;
      // The daily index stands in for the day's single ones. When it appears beside three open
      // "zip.uids" files, this refresh closes those three and opens the one, so no archive is
      // listed through both.
      if (::stat(daily.c_str(), &st) == 0) {
        list.emplace_back(daily, sensor);
        continue;
      }
      auto files = base::ListDirSorted(dd);
      if (!files.ok()) return base::Wrap(files.error(), "Refresh failed");
      for (const std::string& f : *files) {
        if (std::string_view(f).ends_with("zip.uids")) list.emplace_back(base::JoinPaths(dd, f), sensor);
      }
    }
  }
  RefreshResult res;
  // Held to the end, also while new readers open, so Indexers() and Lookup() see the old state or
  // the new one, never a mix.
  std::lock_guard lock(m_);
  std::set<std::string> now;
  for (const auto& e : list) now.insert(e.first);
  for (const std::string& old : indexFilenames_) {
    if (now.count(old)) continue;
    // Lookups holding a snapshot keep the reader alive until they finish.
    indexMap_.erase(old);
    res.Closed++;
  }
  std::vector<std::string> names2;
  std::vector<tier::OStoreIndex> open;
  for (const auto& [path, sensor] : list) {
    names2.push_back(path);
    auto it = indexMap_.find(path);
    if (it == indexMap_.end()) {
      auto r = indexer::NewZIPIndexReader(path);
      if (!r.ok()) {
        base::PlainPrintf("Failed to open index: {}: {}", path, r.error());
        // The path stays out of indexMap_, so the next refresh tries to open it again.
        continue;
      }
      // Stores are keyed by the marker's Path, which must equal the name of the sensor's directory
      // for the two to meet. Without a match the reader is kept with a null store.
      auto so = ostores_.find(sensor);
      tier::OStoreIndex ix{std::shared_ptr<indexer::ZIPIndexReader>(std::move(*r)),
                             so == ostores_.end() ? nullptr : so->second};
      it = indexMap_.emplace(path, std::move(ix)).first;
      res.Opened++;
    } else if (!it->second.ostore) {
      // The marker may arrive after the index was opened; the store is then bound without opening
      // the reader again. Copies handed out earlier keep their null store.
      auto so = ostores_.find(sensor);
      if (so != ostores_.end()) it->second.ostore = so->second;
    }
    open.push_back(it->second);
  }
  indexers_ = std::move(open);
  indexFilenames_ = std::move(names2);
  base::PlainPrintf("Refresh: {{Opened:{} Closed:{}}}", res.Opened, res.Closed);
  return res;
}

std::vector<tier::OStoreIndex> OSFinder::Indexers() {
  std::lock_guard lock(m_);
  return indexers_;
}

std::optional<tier::OStoreIndex> OSFinder::Lookup(const std::string& path) {
  std::lock_guard lock(m_);
  auto it = indexMap_.find(path);
  if (it == indexMap_.end()) return std::nullopt;
  return it->second;
}

// To announce a length and then send the stream, pass one list to this and to GetFileFromIndexers:
// two calls of Indexers() may have a refresh between them and differ.
int64_t OSFinder::GetUIDSizeBytesFromIndexers(const std::string& uid, const std::vector<tier::OStoreIndex>& list,
                                              std::optional<base::Error>* leftOut, const base::Context& ctx) {
  // The members the stream will fetch, so that the answer is as long as
  // announced.
  return tier::StreamSize(tier::FindMembers(uid, list, root_, leftOut, ctx, MemberCheckSteps()));
}

// Asks the open indexes only and sends no request to a store.
bool OSFinder::MayStallFromIndexers(const std::string& uid, const std::vector<tier::OStoreIndex>& list) const {
  for (const tier::OStoreIndex& ix : list) {
    if (ix.idx && ix.ostore && !ix.idx->FindUID(uid).locations.empty()) return true;
  }
  return false;
}

bool OSFinder::MayStall(const std::string& uid) { return MayStallFromIndexers(uid, Indexers()); }

int64_t OSFinder::GetUIDSizeBytes(const std::string& uid) {
  return GetUIDSizeBytesFromIndexers(uid, Indexers());
}

base::Result<int64_t> OSFinder::GetUIDSize(const std::string& uid) { return GetUIDSizeFor(uid, ctx_); }

base::Result<int64_t> OSFinder::GetUIDSizeFor(const std::string& uid, const base::Context& ctx) {
  std::optional<base::Error> leftOut;
  int64_t size = GetUIDSizeBytesFromIndexers(uid, Indexers(), &leftOut, ctx);
  // A size of 0 alone means that nothing was found; with leftOut set, members were named but
  // missing, which is an error. If other members still give a size, that size is returned and
  // leftOut is dropped.
  if (size == 0 && leftOut) return *leftOut;
  return size;
}

std::unique_ptr<Stream> OSFinder::GetFileFromIndexers(const std::string& uid, std::vector<tier::OStoreIndex> list,
                                                      const base::Context& ctx) {
  // Nothing is checked here: a stream comes back even for a UID that no index names, and the
  // outcome shows when it is read.
  return std::make_unique<ArchiveStream>(
      std::make_unique<tier::ArchiveReader>(uid, std::move(list), root_, ctx, MemberCheckSteps()));
}

base::Result<std::unique_ptr<Stream>> OSFinder::GetFile(const std::string& uid) { return GetFileFor(uid, ctx_); }

base::Result<std::unique_ptr<Stream>> OSFinder::GetFileFor(const std::string& uid, const base::Context& ctx) {
  return GetFileFromIndexers(uid, Indexers(), ctx);
}

// Ignores both arguments and gives a stream that ends at its first read.
base::Result<std::unique_ptr<Stream>> OSFinder::GetRange(const std::string&, const std::string&) {
  return std::unique_ptr<Stream>(new EmptyStream());
}

}  // namespace retrieval

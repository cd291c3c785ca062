#include "retrieval/hybridfinder.h"

#include <sys/stat.h>

#include <set>

#include "base/log.h"
#include "base/path.h"
#include "tier/archivenames.h"

namespace retrieval {

namespace {

// The UID's size on local disk, or 0 when local disk cannot give all of it.
// Retention deletes a segment before its indexes, so an index can still
// name runs whose segment is gone; served locally, those runs would be
// skipped and the answer would fall short of the size announced for it.
int64_t localSize(FSFinder& fs, const std::string& uid, const std::vector<ReaderPtr>& readers, bool* segmentGone) {
  std::set<std::string> present;
  for (const auto& r : readers) {
    indexer::FindResult f = r->FindUID(uid);
    for (const auto& l : f.locations) {
      if (present.count(l.Filename)) continue;
      struct stat st;
      if (::stat(l.Filename.c_str(), &st) != 0) {
        *segmentGone = true;
        return 0;
      }
      present.insert(l.Filename);
    }
  }
  return fs.GetUIDSizeBytesFromIndexers(uid, readers);
}

}  // namespace

HybridFinder::HybridFinder(const base::Configuration& cfg)
    : osfinder_(std::make_unique<OSFinder>(cfg)),
      fsfinder_(NewFSFinder(cfg)),
      sensorPath_(cfg.OS.Path),
      root_(cfg.Root) {}

void HybridFinder::StartBackground(const base::Context& ctx) {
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
  std::lock_guard lock(refreshLock_);
  auto now = std::chrono::steady_clock::now();
  if (lastRefresh_ && now - *lastRefresh_ < kRefreshInterval) return RefreshResult{};
  auto r = Refresh();
  lastRefresh_ = std::chrono::steady_clock::now();
  return r;
}

std::vector<tier::OStoreIndex> HybridFinder::convertToZipIndexes(const std::vector<std::string>& docs) {
  std::vector<tier::OStoreIndex> out;
  constexpr std::string_view kSorted = ".index.optimized";
  for (const std::string& doc : docs) {
    std::string name = base::BasePath(doc);
    if (!std::string_view(name).ends_with(kSorted)) continue;
    std::string seg = name.substr(0, name.size() - kSorted.size());
    if (!std::string_view(seg).ends_with(".pcap") && !std::string_view(seg).ends_with(".pcap.s2")) continue;
    std::string day = base::BasePath(base::DirPath(doc));
    if (auto ix = osfinder_->Lookup(tier::localUidFilePath(root_, tier::archiveKey(sensorPath_, day, seg)))) {
      out.push_back(*ix);
    }
  }
  return out;
}

// Where the UID is served from; `what` names the caller in the debug lines
// (none: not logged).
base::Result<HybridFinder::Choice> HybridFinder::choose(const std::string& uid, const char* what) {
  auto c = fsfinder_->containingIndexes(uid);
  if (!c.ok()) {
    if (what != nullptr) {
      base::Log().Debug().Str("UID", base::LogCut(uid)).Err(c.error()).Msgf("{}- Cannot find secondary indexes.", what);
    }
    return c.error();
  }
  if (c->missing == 0 && !c->readers.empty()) {
    bool gone = false;
    int64_t size = localSize(*fsfinder_, uid, c->readers, &gone);
    if (what != nullptr && gone) {
      base::Log().Debug().Str("UID", base::LogCut(uid)).Msgf("{}- Local segment gone.", what);
    } else if (what != nullptr) {
      base::Log().Debug().Str("UID", base::LogCut(uid)).Int("size", size).Msgf("{}- Use fsfinder.", what);
    }
    if (size > 0) return Choice{true, size, {}, std::nullopt};
  }
  if (what != nullptr) {
    base::Log().Debug().Str("UID", base::LogCut(uid)).Strs("docs", c->docs).Msgf("{}- Use osfinder.", what);
  }
  return Choice{false, 0, convertToZipIndexes(c->docs), c->incomplete};
}

base::Result<std::unique_ptr<Stream>> HybridFinder::GetFile(const std::string& uid) {
  auto c = choose(uid, "GetFile");
  if (!c.ok()) return c.error();
  if (c->local) return fsfinder_->GetFile(uid);
  return osfinder_->GetFileFromIndexers(uid, std::move(c->archives));
}

int64_t HybridFinder::GetUIDSizeBytes(const std::string& uid) { return GetUIDSize(uid).value_or(0); }

base::Result<int64_t> HybridFinder::GetUIDSize(const std::string& uid) {
  auto c = choose(uid, "GetUIDSizeBytes");
  if (!c.ok()) return c.error();
  if (c->local) return c->size;
  std::optional<base::Error> leftOut;
  int64_t size = osfinder_->GetUIDSizeBytesFromIndexers(uid, c->archives, &leftOut);
  // Neither holds it, but what could not be read might have.
  if (size == 0 && c->incomplete) return *c->incomplete;
  if (size == 0 && leftOut) return *leftOut;
  return size;
}

bool HybridFinder::MayStall(const std::string& uid) {
  auto c = choose(uid, nullptr);
  return c.ok() && !c->local && osfinder_->MayStallFromIndexers(uid, c->archives);
}

base::Result<std::unique_ptr<Stream>> HybridFinder::GetRange(const std::string&, const std::string&) {
  return base::Error("Not implemented");
}

}  // namespace retrieval

/*
 * Answers lookups by UID from two finders, preferring fsfinder_ and falling back to osfinder_.
 * Each lookup first asks fsfinder_ which indexes may hold the UID. If none is missing and their
 * readers report a positive size, fsfinder_ serves it; otherwise the index paths are turned into
 * object keys for osfinder_ to search.
 */
#include "hybridfinder.h"

#include "archive.h"
#include "base/log.h"
#include "base/path.h"

namespace ostore {

HybridFinder::HybridFinder(const base::Configuration& cfg)
    : osfinder_(std::make_unique<OSFinder>(cfg)),
      fsfinder_(finder::NewFSFinder(cfg)),
      sensorPath_(cfg.OS.Path),
      root_(cfg.Root) {}

void HybridFinder::StartBackground(const base::Context& ctx) { fsfinder_->StartBackground(ctx); }

// Both finders are refreshed even if the first fails. An error comes back only when both fail, and
// it is then osfinder_'s; if one succeeds, its counts alone are returned.
base::Result<finder::RefreshResult> HybridFinder::Refresh() {
  auto fs = fsfinder_->Refresh();
  auto os = osfinder_->Refresh();
  if (!fs.ok()) return os;
  if (!os.ok()) return *fs;
  return finder::RefreshResult{fs->Opened + os->Opened, fs->Closed + os->Closed};
}

base::Result<finder::RefreshResult> HybridFinder::MaybeRefresh() {
  // Held through the refresh, so callers arriving meanwhile wait, then find it recent and get zero
  // counts.
  std::lock_guard lock(refreshLock_);
  auto now = std::chrono::steady_clock::now();
  if (lastRefresh_ && now - *lastRefresh_ < finder::kRefreshInterval) return finder::RefreshResult{};
  auto r = Refresh();
  // Taken after the refresh, so the interval runs from its end, and set after a failure too, which
  // is therefore not retried at once.
  lastRefresh_ = std::chrono::steady_clock::now();
  return r;
}

// Maps a path such as "x/day1/a.pcap.index.optimized" to the key of segment "a.pcap" under "day1".
// Paths of another form, and keys osfinder_ does not know, are left out, so the result may be
// shorter than `docs` or empty.
std::vector<OStoreIndex> HybridFinder::convertToZipIndexes(const std::vector<std::string>& docs) {
  std::vector<OStoreIndex> out;
  constexpr std::string_view kSorted = ".index.optimized";
  for (const std::string& doc : docs) {
    std::string name = base::BasePath(doc);
    if (!std::string_view(name).ends_with(kSorted)) continue;
    std::string seg = name.substr(0, name.size() - kSorted.size());
    // Passes over sorted indexes that belong to no single segment, such as
    // "daily.index.optimized".
    if (!std::string_view(seg).ends_with(".pcap") && !std::string_view(seg).ends_with(".pcap.s2")) continue;
    std::string day = base::BasePath(base::DirPath(doc));
    std::string key = base::JoinPaths(root_, "indexes", sensorPath_, day, zipName(seg) + ".uids");
    if (auto ix = osfinder_->Lookup(key)) out.push_back(*ix);
  }
  return out;
}

base::Result<std::unique_ptr<finder::Stream>> HybridFinder::GetFile(const std::string& uid) {
  auto c = fsfinder_->containingIndexes(uid);
  if (!c.ok()) {
    base::Log().Debug().Str("UID", uid).Err(c.error()).Msg("GetFile- Cannot find secondary indexes.");
    return c.error();
  }
  if (c->missing == 0 && !c->readers.empty()) {
    int64_t size = fsfinder_->GetUIDSizeBytesFromIndexers(uid, c->readers);
    base::Log().Debug().Str("UID", uid).Int("size", size).Msg("GetFile- Use fsfinder.");
    // A size of zero or less means the readers did not find the UID, so osfinder_ is tried.
    if (size > 0) return fsfinder_->GetFile(uid);
  }
  base::Log().Debug().Str("UID", uid).Strs("docs", c->docs).Msg("GetFile- Use osfinder.");
  return osfinder_->GetFileFromIndexers(uid, convertToZipIndexes(c->docs));
}

// Chooses between the finders as GetFile does. A failed index lookup gives 0, which callers cannot
// tell from an empty result.
int64_t HybridFinder::GetUIDSizeBytes(const std::string& uid) {
  auto c = fsfinder_->containingIndexes(uid);
  if (!c.ok()) {
    base::Log().Debug().Str("UID", uid).Err(c.error()).Msg("GetUIDSizeBytes- Cannot find secondary indexes.");
    return 0;
  }
  if (c->missing == 0 && !c->readers.empty()) {
    int64_t size = fsfinder_->GetUIDSizeBytesFromIndexers(uid, c->readers);
    base::Log().Debug().Str("UID", uid).Int("size", size).Msg("GetUIDSizeBytes- Use fsfinder.");
    if (size > 0) return size;
  }
  base::Log().Debug().Str("UID", uid).Strs("docs", c->docs).Msg("GetUIDSizeBytes- Use osfinder.");
  return osfinder_->GetUIDSizeBytesFromIndexers(uid, convertToZipIndexes(c->docs));
}

base::Result<std::unique_ptr<finder::Stream>> HybridFinder::GetRange(const std::string&, const std::string&) {
  return base::Error("Not implemented");
}

}  // namespace ostore

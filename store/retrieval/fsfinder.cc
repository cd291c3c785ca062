// The local-disk finder made, and the tables it keeps: the day databases
// and index readers it has open, and the days it cannot read.
#include "retrieval/fsfinder.h"

#include <sys/stat.h>

#include <cerrno>

#include "retrieval/detail/fsfinder.h"
#include "retrieval/lookuppool.h"

namespace retrieval {

std::shared_ptr<FSFinder> NewFSFinder(const base::Configuration& cfg) {
  return std::make_shared<FSFinder>(cfg);
}

FSFinder::FSFinder(const base::Configuration& cfg)
    : cfg_(cfg),
      logger_(base::Log().With("component", "fsfinder")),
      checks_(detail::NewRunChecks()),
      mountpoints_(cfg.Mountpoints),
      now_([] { return std::chrono::steady_clock::now(); }) {
  if (mountpoints_.empty() && !cfg.Root.empty()) mountpoints_.push_back(cfg.Root);
  // The threads that ask day databases side by side are made now, not by
  // the first request.
  (void)LookupPool::Shared();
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

// The look at the disk and the opening are done without the lock that every
// lookup takes, so a disk that stalls holds up only the lookups that need
// its file.
base::Result<ReaderPtr> FSFinder::OpenIndex(const std::string& path) {
  ReaderPtr held;
  {
    std::lock_guard<std::mutex> lock(mapLock_);
    auto it = indexMap_.find(path);
    if (it != indexMap_.end()) held = it->second;
  }
  if (held) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      std::lock_guard<std::mutex> lock(mapLock_);
      auto it = indexMap_.find(path);
      if (it != indexMap_.end() && it->second == held) indexMap_.erase(it);
      return base::Errorf("Index file {} doesn't exists, maybe deleted during retention", path);
    }
    return held;
  }
  auto reader = indexer::GetReader(path);
  if (!reader.ok()) return reader.error();
  ReaderPtr opened(std::move(*reader));
  std::lock_guard<std::mutex> lock(mapLock_);
  // Opened meanwhile by another lookup too: the one kept first is used, and
  // this one is closed once the lock is let go.
  return indexMap_.try_emplace(path, std::move(opened)).first->second;
}

FSFinder::Tables FSFinder::tables() {
  std::lock_guard<std::mutex> lock(mapLock_);
  return Tables{UIDindexers_, unindexedDocs_, unlisted_, indexers_};
}

}  // namespace retrieval

/*
 * Answers a lookup from a table in memory or, failing that, by copying the index from the object
 * store into an unnamed temporary file and opening it there. Find holds the mutex only while it
 * reads or changes the table, not during the download, so two lookups may fetch one key at once.
 * Absence is kept like an index, but other errors are not, so the next lookup tries again.
 */
#include "retrieval/bucketindexes.h"

#include <unistd.h>

#include "base/files.h"
#include "base/plainlog.h"
#include "index/zipindex.h"
#include "tier/archivenames.h"

namespace retrieval {

BucketIndexes::BucketIndexes(std::shared_ptr<objectstore::ObjectStore> store, std::string root)
    : store_(std::move(store)), root_(std::move(root)) {}

base::Result<std::optional<tier::OStoreIndex>> BucketIndexes::Find(const base::Context& ctx,
                                                                    const std::string& key) {
  using Found = std::optional<tier::OStoreIndex>;
  if (!store_) return Found();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kept_.find(key);
    if (it != kept_.end() && it->second.idx) return Found(tier::OStoreIndex{it->second.idx, store_});
    if (it != kept_.end() && now - it->second.at < kAskAgain) return Found();
  }
  Kept k;
  k.at = now;
  auto idx = fetch(ctx, key, &k.bytes);
  if (!idx.ok() && !idx.error().Is(base::ErrorKind::NotFound)) return idx.error();
  // Left null on NotFound: that entry takes 0 bytes and holds off new requests for 60 seconds,
  // counted from before this one.
  if (idx.ok()) k.idx = *idx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Another lookup may have stored this key meanwhile; its bytes come off first, lest they count
    // twice.
    if (auto it = kept_.find(key); it != kept_.end()) {
      bytes_ -= it->second.bytes;
      kept_.erase(it);
    }
    // With 60 MiB kept, a 5 MiB index empties the table and leaves bytes_ at 5 MiB. Absences add
    // no bytes, so the entry count bounds them.
    if (bytes_ + k.bytes > kMostBytes || kept_.size() >= kMostIndexes) {
      kept_.clear();
      bytes_ = 0;
    }
    // One larger than all that may be kept serves the lookup that fetched it.
    if (k.bytes <= kMostBytes) {
      bytes_ += k.bytes;
      kept_.emplace(key, k);
    }
  }
  if (!k.idx) return Found();
  return Found(tier::OStoreIndex{k.idx, store_});
}

base::Result<std::shared_ptr<indexer::ZIPIndexReader>> BucketIndexes::fetch(const base::Context& ctx,
                                                                             const std::string& key,
                                                                             int64_t* bytes) {
  const std::string object = key + ".uids";
  auto r = store_->Read(ctx, object);
  // Find tests this error for NotFound, so wrapping must preserve its kind.
  if (!r.ok()) return base::Wrapf(r.error(), "read {}: {}", object, r.error());
  auto fd = base::CreateUnnamedTemporary();
  if (!fd.ok()) {
    (void)(*r)->Close();
    return fd.error();
  }
  uint8_t buf[64 * 1024];
  int64_t got = 0;
  std::optional<base::Error> failed;
  for (;;) {
    base::IOResult res = (*r)->Read(base::MutableBytes(buf, sizeof buf));
    // Bytes are written before the error is looked at, since one read may bring both.
    if (res.n > 0) {
      base::IOResult w = base::WriteFd(*fd, base::Bytes(buf, res.n), "temporary file");
      if (!w.ok()) {
        failed = *w.err;
        break;
      }
      got += static_cast<int64_t>(res.n);
    }
    if (!res.ok()) {
      if (!res.err->Is(base::ErrorKind::EndOfStream)) failed = base::Wrapf(*res.err, "read {}: {}", object, *res.err);
      break;
    }
  }
  (void)(*r)->Close();
  if (failed) {
    ::close(*fd);
    return *failed;
  }
  auto idx = indexer::NewZIPIndexReaderFromFile(*fd, tier::localUidFilePath(root_, key));
  ::close(*fd);
  if (!idx.ok()) return idx.error();
  *bytes = got;
  base::PlainPrintf("Fetched {} ({} bytes): its local copy is gone", object, got);
  return std::shared_ptr<indexer::ZIPIndexReader>(std::move(*idx));
}

}  // namespace retrieval

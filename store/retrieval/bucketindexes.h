// The ".uids" indexes of this sensor's archives whose local copies are gone
// (the janitor deletes them when the disk is short), fetched from the
// object store for the lookups that need them. Each is kept in a temporary
// file that has no name and read through a read-only mapping, so that the
// size of a download and its stream fetch it once; those kept take at most
// 64 MiB of the temporary directory (once that is full, all of them go). An
// archive that the store does not hold is asked for again after a minute.
// An uploaded archive and its index do not change.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "objectstore/objectstore.h"
#include "tier/osreader.h"

namespace retrieval {

class BucketIndexes {
 public:
  // `store` is the sensor's own; none fetches nothing.
  BucketIndexes(std::shared_ptr<objectstore::ObjectStore> store, std::string root);

  // The index uploaded beside the archive `key` ("<path>/<day>/<name>.zip"),
  // read as if it lay at its local copy's place below the root, so that its
  // records name the archive by its key; nothing when the store holds no
  // such index; an error when the store could not tell. Requests end with
  // `ctx`.
  base::Result<std::optional<tier::OStoreIndex>> Find(const base::Context& ctx, const std::string& key);

  // Whether a store is there to fetch from.
  bool CanFetch() const { return store_ != nullptr; }

 private:
  // The fetched index; `bytes` gets its size.
  base::Result<std::shared_ptr<indexer::ZIPIndexReader>> fetch(const base::Context& ctx, const std::string& key,
                                                               int64_t* bytes);

  static constexpr int64_t kMostBytes = 64 << 20;
  static constexpr size_t kMostIndexes = 16384;
  static constexpr std::chrono::seconds kAskAgain{60};

  struct Kept {
    std::shared_ptr<indexer::ZIPIndexReader> idx;  // none: the store holds none
    int64_t bytes = 0;
    std::chrono::steady_clock::time_point at;
  };

  std::shared_ptr<objectstore::ObjectStore> store_;
  std::string root_;
  std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
  int64_t bytes_ = 0;
};

}  // namespace retrieval

// Sync: pulls every sensor's marker and the ".uids" indexes of its archives
// from the object store into <root>/sensors and <root>/indexes, so that an
// object-store finder on this node can serve their UIDs. Keys from listings
// and markers are checked before any local path is made from them, and
// every fetched file is written under a temporary name and renamed into
// place, so a broken transfer is fetched again on the next pass. An index
// that cannot be fetched is skipped, with a line naming it, and the ones
// after it are fetched all the same.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "objectstore/objectstore.h"
#include "tier/uploader.h"

namespace tier {

class Syncer {
 public:
  Syncer(base::Configuration cfg, std::shared_ptr<objectstore::ObjectStore> os)
      : cfg_(std::move(cfg)), os_(std::move(os)) {}
  base::Status Sync();
  base::Status Discover();
  base::Result<Marker> fetchMetadata(const std::string& key);
  base::Status FullSyncSensor(const std::string& path);
  base::Status QuickSyncSensor(const std::string& path);
  base::Status MaybeDownload(const std::vector<std::string>& keys);
  base::Status Download(const std::string& key, const std::string& local);
  const std::vector<std::string>& fetchList() const { return fetch_; }

 private:
  base::Configuration cfg_;
  std::shared_ptr<objectstore::ObjectStore> os_;
  std::vector<std::string> fetch_;
};

// A marker key is accepted only as "sensors/<one name>.json".
base::Status CheckMarkerKey(std::string_view key);

// The uploader task of "allinone": Upload in a loop under `ctx`, waiting 5
// minutes after each failure; returns the context's error once it ends, or
// "sync: %w" when the uploader cannot be made.
base::Status RunUploaderTask(const base::Configuration& cfg, const base::Context& ctx);

// The "sync" and "upload" subcommands.
base::Status SyncMain(base::Configuration cfg, std::vector<std::string> args);
base::Status UploadMain(base::Configuration cfg, std::vector<std::string> args);

}  // namespace tier

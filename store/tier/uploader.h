// The object-store tier: ships finished segments to an object store and
// keeps what the other nodes and the object-store finder need to find them.
// Each segment becomes a ZIP archive with a ".uids" index (archive.h, named
// by archivenames.h), the uploader below ships them and keeps the sensor's
// marker, sync (sync.h) pulls every sensor's markers and indexes onto this
// node, and the member reader (osreader.h) turns a UID's index records back
// into its PCAP. Builds on the shared layers only: base/, index/ (the ZIP
// index), objectstore/, quernpack/, vfs/ and metric/. Every header here is
// for use by the other flows: the janitor takes its names, the object-store
// and hybrid finders its reader, pipe, names and markers.
//
// The uploader: finds finished segments (those whose sorted index exists)
// in the day directories, ships each once as a ZIP archive, remembers what
// it shipped, and keeps this sensor's marker in the object store and under
// <root>/sensors so that sync and the object-store finder know where its
// archives are.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/context.h"
#include "base/error.h"
#include "objectstore/objectstore.h"

namespace tier {

// The sensor marker, as JSON with the keys in this order.
struct Marker {
  std::string Implementation;  // key "implemenation", spelled so
  std::string Bucket;
  std::string Region;
  std::string Path;
  std::string LastUpload;  // RFC 3339, UTC, "Z"
  std::string Endpoint;
};

std::string EncodeMarker(const Marker& m);
base::Result<Marker> DecodeMarker(std::string_view json);
// "sensors/<path with "/" as "_">.json"
std::string MarkerKey(const std::string& osPath);

// Fails with "objectstore: no bucket to <purpose>: ..." when the settings
// name none: the uploader ("upload to") and sync ("sync from") refuse to
// start rather than use the working directory.
base::Status CheckBucketGiven(const objectstore::Configuration& os, std::string_view purpose);
// RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

struct Count {
  int64_t n = 0;
  std::optional<base::Error> err;
};

class ZIPUploader {
 public:
  static base::Result<std::unique_ptr<ZIPUploader>> NewUploader(const base::Configuration& cfg);
  // Runs until the context ends or a start step fails.
  base::Status Upload(const base::Context& ctx);
  Count UploadAll(const base::Context& ctx);
  Count UploadRecent(const base::Context& ctx);
  // One day directory, directly below a mount point or the root.
  Count UploadDir(const std::string& dir, const base::Context& ctx);
  base::Status UploadAndCacheMarker();
  void MaybeUploadMarker(int64_t n);
  const std::string& root() const { return cfg_.Root; }

 private:
  ZIPUploader(base::Configuration cfg, std::shared_ptr<objectstore::ObjectStore> os)
      : cfg_(std::move(cfg)), ostore_(std::move(os)) {}
  std::vector<std::string> mounts() const;
  bool alreadyUploaded(const std::string& key);
  base::Result<const std::set<std::string>*> cachedReadDir(const std::string& remote);
  void emitUploadMetrics(int64_t segmentBytes, int64_t indexBytes, int64_t archiveBytes,
                         int64_t uidsBytes, int64_t archiveSeconds, int64_t uidsSeconds);

  base::Configuration cfg_;
  std::shared_ptr<objectstore::ObjectStore> ostore_;
  std::map<std::string, std::set<std::string>> fileCache_;
  std::set<std::string> uploadedFiles_;
};

// Writes `data` to root/key (directories 0755, file 0644, replacing).
base::Status cacheMarkerFile(const std::string& key, const std::string& root, std::string_view data);

}  // namespace tier

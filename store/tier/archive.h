// Shipping one finished segment: its packet runs, grouped by UID, become a
// ZIP archive with one Zstandard member per UID, streamed straight into the
// object store, plus the archive's ".uids" index uploaded beside it and kept
// as a local copy under <root>/indexes (whose existence marks the segment as
// uploaded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "objectstore/objectstore.h"

namespace tier {

// <root>/indexes/<key>.uids, or an error when the key would lead outside
// <root>/indexes.
base::Result<std::string> checkedLocalUidFilePath(const std::string& root, const std::string& key);

// One 46-byte ".uids" record, written with one write.
base::Status AddIndex(base::Writer& w, std::string_view uid, uint16_t segment, uint32_t offset,
                      uint32_t compressedLength, uint32_t uncompressedLength);

int64_t getFileSize(const std::string& path);

struct UploadResult {
  int64_t segmentBytes = 0;
  int64_t indexBytes = 0;
  int64_t archiveBytes = 0;
  int64_t uidsBytes = 0;
  int64_t archiveSeconds = 0;
  int64_t uidsSeconds = 0;
  std::optional<base::Error> err;
};

// Converts and uploads the segment at `segmentPath` (its ".index" must be
// complete) under `key`, and its index under key + ".uids".
UploadResult sortAndUploadPCAP(const objectstore::ObjectStore& store,
                               const std::string& segmentPath, const std::string& key,
                               const std::string& root, const base::Context& ctx);

// Copies the temporary ".uids" file to its local copy.
base::Status cacheIndexesLocally(const std::string& key, const std::string& uidsPath,
                                 const std::string& root);

}  // namespace tier

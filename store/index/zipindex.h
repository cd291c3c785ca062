// The ".uids" index of an uploaded archive: for each UID, where its member
// lies inside the archive. A plain sequence of 46-byte little-endian
// records sorted by the 32-byte UID field:
//   UID[32] Segment u16 Offset u32 CompressedLength u32 UncompressedLength u32
// Offset is where the member's compressed data begins (after its local
// header). ZIPIndexReader answers lookups by binary search over a read-only
// mapping of a local copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "index/index.h"

namespace indexer {

inline constexpr size_t kZIPIndexRecordSize = 46;

struct ZIPIndexLocation {
  UIDField UID{};
  uint16_t Segment = 0;
  uint32_t Offset = 0;
  uint32_t CompressedLength = 0;
  uint32_t UncompressedLength = 0;
};

struct ZIPLocation {
  std::string File;  // the archive's path (or the daily list's segment)
  int64_t Offset = 0;
  int64_t CompressedLength = 0;
  int64_t UncompressedLength = 0;
  bool operator==(const ZIPLocation&) const = default;
};

using ZIPLocationFunc = std::function<base::Status(const ZIPLocation&)>;

struct ZIPFindResult {
  std::vector<ZIPLocation> locations;
  std::optional<base::Error> err;
};

// Encodes one record into `out` (46 bytes).
void EncodeZIPIndexRecord(const ZIPIndexLocation& loc, uint8_t* out);

class ZIPIndexReader {
 public:
  ~ZIPIndexReader();
  ZIPIndexReader(const ZIPIndexReader&) = delete;
  ZIPIndexReader& operator=(const ZIPIndexReader&) = delete;

  // Record i; EndOfStream() past the last whole record.
  base::Status Next(int64_t i, ZIPIndexLocation* loc) const;
  base::Status ForEach(const std::function<base::Status(const ZIPIndexLocation&)>& fn) const;
  base::Status Dump(base::Writer& out) const;
  ZIPFindResult FindUID(std::string_view uid) const;
  base::Status FindRange(std::string_view start, std::string_view end,
                         const ZIPLocationFunc& fn) const;
  base::Status Close();
  const std::string& String() const { return f_; }
  // The archive a record's segment number names.
  std::string segment(uint16_t number) const;

 private:
  friend base::Result<std::unique_ptr<ZIPIndexReader>> NewZIPIndexReader(const std::string& path);
  friend base::Result<std::unique_ptr<ZIPIndexReader>> NewZIPIndexReaderFromFile(int fd, const std::string& path);
  ZIPIndexReader() = default;
  std::string f_;
  std::string zipf_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::optional<std::map<uint16_t, std::string>> segments_;
};

// Opens a ".uids" file; a path containing "daily" also needs its segment
// list at path + ".segments".
base::Result<std::unique_ptr<ZIPIndexReader>> NewZIPIndexReader(const std::string& path);

// The ".uids" index in the open file `fd` (which stays the caller's), read
// as if it lay at `path`: its records name the archive beside `path`.
base::Result<std::unique_ptr<ZIPIndexReader>> NewZIPIndexReaderFromFile(int fd, const std::string& path);

}  // namespace indexer

// The multi-segment index kind "multibinary": one file of 42-byte records
//   UID (32 bytes, NUL-padded) | Segment (u16 LE) | Offset (u32 LE) | Length (u32 LE)
// for many segments, with a segment list "<index>.segments" of lines
// "<number> <name>" beside it (names relative to the list's directory).
// Its sorted form is "daily.index.optimized". No writing strategy selects
// it; it is registered so that such files can be read.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "index/index.h"

namespace indexer {

inline constexpr size_t kMultiRecordSize = 42;

class MultiIndexFactory : public IndexerFactory {
 public:
  bool CanRead(const std::string& path) const override;
  std::string Extension() const override { return "daily.index.optimized"; }
  base::Result<std::unique_ptr<Reader>> GetReader(const std::string& path) override;
  base::Result<std::unique_ptr<Writer>> GetWriter(const std::string& path) override;
  void SetWriterBufSize(int64_t size) override { writerBufSize_.store(size); }

 private:
  std::atomic<int64_t> writerBufSize_{0};
};

base::Result<std::unique_ptr<Writer>> NewMultiIndexWriter(const std::string& path, int64_t bufferSize);
base::Result<std::unique_ptr<Reader>> NewMultiIndexReader(const std::string& path);
base::Result<std::unique_ptr<Reader>> NewMultiSortedIndexReader(const std::string& path);

// Registers "multibinary".
void RegisterMultiIndexKind();

}  // namespace indexer

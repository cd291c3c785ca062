// The S2 seek index: a skippable chunk at the end of a stream that maps
// uncompressed offsets of block starts to the compressed offsets of their
// chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "s2/status.h"

namespace s2::detail {

inline constexpr char kIndexHeader[] = "s2idx\x00";   // 6 bytes
inline constexpr char kIndexTrailer[] = "\x00xdi2s";  // 6 bytes
inline constexpr size_t kIndexHeaderLen = 6;
inline constexpr size_t kIndexTrailerLen = 6;
inline constexpr int64_t kMaxIndexEntries = 1 << 16;
// Entries closer than this are thinned out when the list is long.
inline constexpr int64_t kMinIndexDist = 1 << 20;
// The 4-byte size and the trailer at the very end of an indexed stream.
inline constexpr size_t kIndexTailLen = 4 + kIndexTrailerLen;
inline constexpr size_t kMaxIndexChunkLen = ((1u << 24) - 1) + 4;

struct IndexEntry {
  int64_t compressed;
  int64_t uncompressed;
};

class Index {
 public:
  int64_t total_uncompressed = -1;
  int64_t total_compressed = -1;
  int64_t est_block_uncomp = 0;
  std::vector<IndexEntry> entries;

  void Reset(int64_t block_size);
  // Entries come in stream order; an entry at the same uncompressed offset
  // as the last replaces its compressed offset.
  Status Add(int64_t compressed, int64_t uncompressed);
  // Thins the list as the format prescribes (keeps one entry per run of
  // removeN+1); returns removeN.
  int Reduce();
  // Appends the whole index chunk (thinning first).
  void AppendTo(std::vector<uint8_t>* out, int64_t total_uncompressed, int64_t total_compressed);
  // Parses an index chunk that starts at `data` and spans exactly `n` bytes.
  Status Load(const uint8_t* data, size_t n);
  // The last entry at or before `offset` (offset 0 of the stream when none).
  IndexEntry Find(int64_t offset) const;
};

}  // namespace s2::detail

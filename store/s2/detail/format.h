// Constants and little helpers of the S2 framing format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace s2::detail {

inline constexpr uint8_t kChunkCompressed = 0x00;
inline constexpr uint8_t kChunkUncompressed = 0x01;
inline constexpr uint8_t kChunkIndex = 0x99;
inline constexpr uint8_t kChunkPadding = 0xfe;
inline constexpr uint8_t kChunkStreamId = 0xff;

inline constexpr char kS2Magic[] = "S2sTwO";
inline constexpr char kSnappyMagic[] = "sNaPpY";
inline constexpr size_t kMagicLen = 6;
// Chunk type, 3-byte length, "S2sTwO".
inline constexpr uint8_t kStreamIdentifier[10] = {0xff, 0x06, 0x00, 0x00, 'S', '2', 's', 'T', 'w', 'O'};

inline constexpr size_t kChunkHeaderLen = 4;
inline constexpr size_t kChecksumLen = 4;
inline constexpr size_t kMaxChunkLen = (1u << 24) - 1;
// Blocks shorter than this are stored: the block header would eat the gain.
inline constexpr size_t kMinCompressLen = 32;

// Worst case of an S2 encoder's block (larger than libsnappy's bound), used
// only to reject chunks that no valid encoder produces.
inline constexpr size_t MaxEncodedLen(size_t n) { return 32 + n + n / 6 + 10; }

inline uint32_t Load24(const uint8_t* p) { return p[0] | (p[1] << 8) | (uint32_t{p[2]} << 16); }
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the codec assumes a little-endian host");

// Unsigned varint; returns bytes used, 0 when malformed or truncated.
inline size_t GetUvarint(const uint8_t* p, size_t n, uint64_t* v) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < n && i < 10; i++) {
    uint8_t b = p[i];
    if (i == 9 && b > 1) return 0;
    x |= uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) {
      *v = x;
      return i + 1;
    }
    shift += 7;
  }
  return 0;
}

inline size_t PutUvarint(uint8_t* p, uint64_t v) {
  size_t i = 0;
  while (v >= 0x80) {
    p[i++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  p[i++] = static_cast<uint8_t>(v);
  return i;
}

// Signed (zig-zag) varints, as the index uses them.
inline size_t PutVarint(uint8_t* p, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v) << 1;
  if (v < 0) u = ~u;
  return PutUvarint(p, u);
}
inline size_t GetVarint(const uint8_t* p, size_t n, int64_t* v) {
  uint64_t u;
  size_t k = GetUvarint(p, n, &u);
  if (k == 0) return 0;
  int64_t x = static_cast<int64_t>(u >> 1);
  if (u & 1) x = ~x;
  *v = x;
  return k;
}

}  // namespace s2::detail

// CRC-32C (Castagnoli) as the S2 and Snappy framing formats use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace s2::detail {

// Extends a running CRC (start with 0); the result is the finished CRC of
// everything fed so far. The dispatching form uses the processor's CRC
// instructions when it has them.
uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t n);
uint32_t Crc32cPortable(uint32_t crc, const uint8_t* data, size_t n);
// nullptr when this processor (or build) has no CRC-32C instructions.
using Crc32cFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);
Crc32cFn Crc32cHardware();

// The framing format stores a rotated, offset CRC so that a CRC of data that
// itself holds CRCs does not degenerate.
inline uint32_t MaskCrc(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }
inline uint32_t MaskedCrc32c(const uint8_t* data, size_t n) { return MaskCrc(Crc32c(0, data, n)); }

}  // namespace s2::detail

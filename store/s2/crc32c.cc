/*
 * Computes CRC-32C with the processor's CRC instructions where it has them and with lookup tables
 * otherwise, both giving the same result. The tables are built at compile time, and the routine is
 * picked once, during static initialization. Each routine inverts the CRC on entry and again on
 * return, so a finished CRC can be fed back in to continue, and an empty input returns it
 * unchanged. Each steps by bytes to an 8-byte boundary, then in wide steps, then by bytes through
 * the tail.
 */
#include "s2/detail/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#elif defined(__aarch64__)
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace s2::detail {
namespace {

constexpr uint32_t kPoly = 0x82f63b78u;  // Castagnoli, reflected

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// t[s][i] is the register left by byte i followed by s zero bytes, so eight input bytes can be
// looked up separately and XORed together.
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++) {
    for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// The CRC instructions take several cycles but accept one per cycle, so the
// hardware paths run three lanes of kLane bytes at once and merge them:
// advancing a CRC register over kLane zero bytes is linear, tabulated here
// per register byte.
constexpr size_t kLane = 2048;
using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

// Steps eight bytes at a time, so n must be a multiple of 8. The data is zero, which leaves tables
// 3 to 0 nothing to add.
constexpr uint32_t AdvanceOverZeros(uint32_t reg, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    reg = kTables[7][reg & 0xff] ^ kTables[6][(reg >> 8) & 0xff] ^ kTables[5][(reg >> 16) & 0xff] ^
          kTables[4][reg >> 24];
  }
  return reg;
}

constexpr ShiftTables MakeShiftTables() {
  // Linear, so the 32 single-bit registers determine every entry.
  std::array<uint32_t, 32> basis{};
  for (uint32_t j = 0; j < 32; j++) basis[j] = AdvanceOverZeros(1u << j, kLane);
  ShiftTables t{};
  for (uint32_t k = 0; k < 4; k++) {
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t v = 0;
      for (uint32_t bit = 0; bit < 8; bit++) {
        // For example, k = 1 and b = 5 give basis[8] ^ basis[10].
        if (b & (1u << bit)) v ^= basis[8 * k + bit];
      }
      t[k][b] = v;
    }
  }
  return t;
}

[[maybe_unused]] constexpr ShiftTables kShift = MakeShiftTables();

[[maybe_unused]] inline uint32_t ShiftLane(uint32_t reg) {
  return kShift[0][reg & 0xff] ^ kShift[1][(reg >> 8) & 0xff] ^ kShift[2][(reg >> 16) & 0xff] ^ kShift[3][reg >> 24];
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

#if defined(__x86_64__)
// The target attribute allows SSE4.2 here without requiring it of the whole build, so call this
// only once the processor is known to have it.
__attribute__((target("sse4.2"))) uint32_t Crc32cSse42(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = ~crc;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    n--;
  }
  while (n >= 3 * kLane) {
    // Only the first lane carries the running CRC; the others start at 0 and are XORed in later.
    uint64_t a = c, b = 0, d = 0;
    for (size_t i = 0; i < kLane; i += 8) {
      a = _mm_crc32_u64(a, Load64(p + i));
      b = _mm_crc32_u64(b, Load64(p + kLane + i));
      d = _mm_crc32_u64(d, Load64(p + 2 * kLane + i));
    }
    // Lane a moves past two lanes and b past one. An aligned 10000-byte input takes one 6144-byte
    // pass here and leaves 3856 bytes, 482 words, to the next loop.
    c = ShiftLane(ShiftLane(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^ static_cast<uint32_t>(d);
    p += 3 * kLane;
    n -= 3 * kLane;
  }
  while (n >= 8) {
    c = _mm_crc32_u64(c, Load64(p));
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    n--;
  }
  return ~static_cast<uint32_t>(c);
}

Crc32cFn DetectHardware() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") ? Crc32cSse42 : nullptr;
}

#elif defined(__aarch64__)
__attribute__((target("+crc"))) uint32_t Crc32cArm(uint32_t crc, const uint8_t* p, size_t n) {
  uint32_t c = ~crc;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = __crc32cb(c, *p++);
    n--;
  }
  while (n >= 3 * kLane) {
    uint32_t a = c, b = 0, d = 0;
    for (size_t i = 0; i < kLane; i += 8) {
      a = __crc32cd(a, Load64(p + i));
      b = __crc32cd(b, Load64(p + kLane + i));
      d = __crc32cd(d, Load64(p + 2 * kLane + i));
    }
    c = ShiftLane(ShiftLane(a) ^ b) ^ d;
    p += 3 * kLane;
    n -= 3 * kLane;
  }
  while (n >= 8) {
    c = __crc32cd(c, Load64(p));
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = __crc32cb(c, *p++);
    n--;
  }
  return ~c;
}

Crc32cFn DetectHardware() { return (getauxval(AT_HWCAP) & HWCAP_CRC32) ? Crc32cArm : nullptr; }

#else
Crc32cFn DetectHardware() { return nullptr; }
#endif

// Until this is initialized it reads as nullptr, so an earlier call from another static
// initializer takes the portable path.
const Crc32cFn kHardware = DetectHardware();

}  // namespace

uint32_t Crc32cPortable(uint32_t crc, const uint8_t* p, size_t n) {
  uint32_t c = ~crc;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xff];
    n--;
  }
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // The register only overlaps the first four bytes. The first byte has seven after it and so
    // uses table 7; the last uses table 0.
    lo ^= c;
    c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xff] ^ kTables[2][(hi >> 8) & 0xff] ^
        kTables[1][(hi >> 16) & 0xff] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xff];
    n--;
  }
  return ~c;
}

Crc32cFn Crc32cHardware() { return kHardware; }

uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t n) {
  Crc32cFn hw = kHardware;
  return hw != nullptr ? hw(crc, data, n) : Crc32cPortable(crc, data, n);
}

}  // namespace s2::detail

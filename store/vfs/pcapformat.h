// The classic PCAP format that segments are written in and every download
// is served in: a 24-byte file header, then for each packet a 16-byte
// record header (seconds, microseconds, bytes captured, length on the wire)
// and the bytes captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/byteorder.h"

namespace vfs {

inline constexpr size_t kPCAPHeaderSize = 24;
inline constexpr size_t kPCAPRecordHeaderSize = 16;

// The snapshot length in the file header the store writes.
inline constexpr uint32_t kPCAPSnapLen = 65536;

// The most a PCAP record may capture: what the writer takes, the most PCAP
// readers accept (libpcap refuses the rest of a file after a larger one).
// It is more than the snapshot length of the file header, which PCAP
// readers do not hold records to.
inline constexpr uint32_t kLargestCapture = 262144;

// The file header the store writes in front of every segment and UID
// stream: microsecond time stamps, little-endian, version 2.4, snapshot
// length 65536, Ethernet.
const std::string& PCAPGlobalHeader();

// Copies into `buf` what fits of that header from byte `at` on, moving `at`
// past it; the bytes copied.
size_t CopyPCAPGlobalHeader(std::span<uint8_t> buf, size_t& at);

// Whether a file that begins with these four bytes holds its fields in the
// other byte order; nullopt when they are no PCAP magic number (time stamps
// in microseconds or nanoseconds).
inline std::optional<bool> PCAPSwapped(const uint8_t* magic) {
  const uint32_t m = base::Le32(magic);
  if (m == 0xA1B2C3D4 || m == 0xA1B23C4D) return false;
  if (m == 0xD4C3B2A1 || m == 0x4D3CB2A1) return true;
  return std::nullopt;
}

struct PCAPRecordHeader {
  uint32_t sec = 0;
  uint32_t usec = 0;
  uint32_t caplen = 0;
  uint32_t wirelen = 0;
};

inline uint32_t PCAPField(const uint8_t* p, bool swapped) { return swapped ? base::Be32(p) : base::Le32(p); }

inline PCAPRecordHeader ReadPCAPRecordHeader(const uint8_t* p, bool swapped = false) {
  return {PCAPField(p, swapped), PCAPField(p + 4, swapped), PCAPField(p + 8, swapped),
          PCAPField(p + 12, swapped)};
}

// In the byte order of the store's own files.
inline void WritePCAPRecordHeader(uint8_t* p, const PCAPRecordHeader& h) {
  base::PutLe32(p, h.sec);
  base::PutLe32(p + 4, h.usec);
  base::PutLe32(p + 8, h.caplen);
  base::PutLe32(p + 12, h.wirelen);
}

}  // namespace vfs

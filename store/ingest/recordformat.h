// The packet socket's record format, as the capture process writes it and
// the reader (reader.h) reads it. Each record:
//   "rull" | size u32 (whole record, 48..655360) | reserved u32 |
//   packet count u32 | UID field (32 bytes, NUL-terminated) | payload
// all little-endian; the payload holds the packets, each behind a 24-byte
// capture header (seconds u64, microseconds u64, captured u32, wire u32).
//
// The writing side is here for the programs that play the capture process
// (skerrow-testsend, the tests, the benches); the store only reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/byteorder.h"

namespace ingest {

inline constexpr std::string_view kRecordMagic = "rull";
inline constexpr uint32_t kMaxRecordSize = 655360;
inline constexpr uint32_t kRecordHeaderSize = 48;
inline constexpr size_t kUIDFieldSize = 32;
inline constexpr size_t kCaptureHeaderSize = 24;

// Appends a record's 48-byte header: `uid` cut or padded with NULs to the
// 32-byte field (a UID of 32 bytes or more leaves it without its NUL).
inline void AppendRecordHeader(std::string& out, uint32_t size, uint32_t reserved, uint32_t packets,
                               std::string_view uid) {
  out += kRecordMagic;
  base::AppendLe32(out, size);
  base::AppendLe32(out, reserved);
  base::AppendLe32(out, packets);
  std::string field(uid.substr(0, kUIDFieldSize));
  field.resize(kUIDFieldSize, '\0');
  out += field;
}

// Appends one packet's 24-byte capture header.
inline void AppendCaptureHeader(std::string& out, uint64_t sec, uint64_t usec, uint32_t caplen,
                                uint32_t wirelen) {
  base::AppendLe64(out, sec);
  base::AppendLe64(out, usec);
  base::AppendLe32(out, caplen);
  base::AppendLe32(out, wirelen);
}

}  // namespace ingest

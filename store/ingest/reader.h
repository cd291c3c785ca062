// The packet socket's record format and its reader. Each record:
//   "rull" | size u32 (whole record, 48..655360) | reserved u32 |
//   packet count u32 | UID field (32 bytes, NUL-terminated) | payload
// all little-endian; the payload holds the packets, each behind a 24-byte
// capture header (seconds u64, microseconds u64, captured u32, wire u32).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "ingest/packet.h"

namespace store {

inline constexpr uint32_t kMaxRecordSize = 655360;
inline constexpr uint32_t kRecordHeaderSize = 48;
inline constexpr size_t kUIDFieldSize = 32;
inline constexpr size_t kCaptureHeaderSize = 24;
inline constexpr size_t kBusyReadBuffer = 64 * 1024;

// Reads records from one connection through a buffer of RecvBufferSize
// bytes (at least 16). A connection that keeps the buffer full gets a
// buffer of kBusyReadBuffer bytes (when RecvBufferSize is smaller), so a
// busy sender costs one read per many records while idle connections stay
// small. The descriptor stays the caller's.
class SKERRYReader {
 public:
  SKERRYReader(int fd, int64_t bufferSize);

  // Reads the next record into `p`; every failure ends the stream. A peer
  // that closed between records, or inside the reserved word, gives an error
  // that Is(base::EndOfStream()).
  base::Status Next(Packet& p);

  // Whether the buffer already holds the whole next record, so that Next()
  // will not wait for the peer.
  bool HasWholeRecord() const;

  // Four bytes, little-endian; a failure is "Error reading: <cause>".
  base::Result<uint32_t> ReadUint32();

  // Counts the reads that brought bytes, for whoever watches whether the
  // peer has gone quiet; written by this reader's task only.
  void CountReadsIn(std::atomic<uint64_t>* reads) { reads_ = reads; }

 private:
  // Fills `n` bytes: EndOfStream when none came, UnexpectedEnd part-way.
  base::Status ReadFull(uint8_t* dst, size_t n);
  // Skips `n` bytes: EndOfStream wherever the input ends, part-way too.
  base::Status Discard(size_t n);
  // One read: from the buffer, or straight into `dst` when the buffer is
  // empty and `dst` is at least as large.
  base::Result<size_t> ReadSome(uint8_t* dst, size_t n);
  base::Status Fill();
  // The header fields from the buffer, when it holds the whole header.
  bool ParseHeaderInPlace(Packet& p, uint32_t* size);

  void Counted() {
    if (reads_) reads_->store(reads_->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  int fd_;
  std::atomic<uint64_t>* reads_ = nullptr;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t r_ = 0, w_ = 0;
  int fullReads_ = 0;  // reads in a row that filled the buffer
};

}  // namespace store

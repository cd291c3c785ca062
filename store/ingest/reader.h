// The reader of the packet socket's records (their format: recordformat.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "ingest/packet.h"
#include "ingest/recordformat.h"

namespace ingest {

inline constexpr size_t kBusyReadBuffer = 64 * 1024;
// What the records not yet complete on all connections of a receiver may
// hold in buffers, in all.
inline constexpr size_t kPartialRecordBudget = 64 * 1024 * 1024;

// The buffer memory of records still being read, shared by every connection
// of a receiver: a connection whose record would pass the budget waits, its
// socket unread, until others have completed theirs (as for a full queue).
// Waiters are served in the order they came; a record is always let
// through when no other holds any.
class RecordBudget {
 public:
  explicit RecordBudget(size_t bytes = kPartialRecordBudget) : budget_(bytes) {}

  // Waits until `n` bytes are free and takes them; false once Interrupt()
  // has been called.
  bool Acquire(size_t n);
  // Takes `n` bytes only when they are free now.
  bool TryAcquire(size_t n);
  void Release(size_t n);
  // Ends every wait, and fails every later one.
  void Interrupt();
  size_t Used() const;
  // Connections waiting for room.
  size_t Waiting() const;

 private:
  struct Waiter {
    size_t n = 0;
    bool granted = false;
    std::condition_variable cv;
  };
  // Takes `n` bytes if they fit (used_ changes without the lock too).
  bool TakeIfFits(size_t n);
  // Grants the first waiters while they fit (under mu_).
  void Grant();

  mutable std::mutex mu_;
  size_t budget_;
  // Taken and given back without the lock while nobody waits; waiters and
  // the stop go through it.
  std::atomic<size_t> used_{0};
  std::atomic<size_t> waiters_{0};
  std::atomic<bool> interrupted_{false};
  std::deque<Waiter*> waiting_;
};

// Reads records from one connection through a buffer of RecvBufferSize
// bytes (at least 16). A connection that keeps the buffer full gets a
// buffer of kBusyReadBuffer bytes (when RecvBufferSize is smaller), so a
// busy sender costs one read per many records while idle connections stay
// small. The descriptor stays the caller's.
class SKERRYReader {
 public:
  // With a budget, the payload of a record that is not whole in the buffer
  // is read only once the budget has room for it, and a buffer grows to
  // kBusyReadBuffer only while it has room.
  SKERRYReader(int fd, int64_t bufferSize, RecordBudget* budget = nullptr);
  ~SKERRYReader();
  SKERRYReader(const SKERRYReader&) = delete;
  SKERRYReader& operator=(const SKERRYReader&) = delete;

  // Reads the next record into `p`; every failure ends the stream. A peer
  // that closed between records, or inside the reserved word, gives an error
  // that Is(base::EndOfStream()).
  base::Status Next(Packet& p);

  // Whether the buffer already holds the whole next record, so that Next()
  // will not wait for the peer.
  bool HasWholeRecord() const;

  // The budget that the record just read still holds (0 when it came whole
  // from the buffer): the caller releases it once the record is queued.
  size_t TakeCharge() { return std::exchange(charge_, 0); }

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
  // Reads the payload into `p` (its header already read), within the budget
  // unless the buffer holds it whole.
  base::Status ReadPayload(Packet& p, size_t payload);

  void Counted() {
    if (reads_) reads_->store(reads_->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  int fd_;
  RecordBudget* budget_;
  size_t grown_ = 0;   // bytes of the budget the grown buffer holds
  size_t charge_ = 0;  // held for the last record, until taken
  std::atomic<uint64_t>* reads_ = nullptr;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t r_ = 0, w_ = 0;
  int fullReads_ = 0;  // reads in a row that filled the buffer
};

}  // namespace ingest

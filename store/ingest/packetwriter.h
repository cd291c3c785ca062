// A writer slot: turns received records into classic PCAP records in its
// current segment, names the segments, and hands each UID's byte runs to
// its index writer. One writer task drives it; only its queue is shared.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "index/index.h"
#include "ingest/packet.h"
#include "ingest/segmentedwriter.h"

namespace ingest {

inline constexpr size_t kQueueCapacity = 8000;
// What the records queued for one writer may hold in buffer memory: with
// large records the queue is full by bytes long before 8000 records.
inline constexpr size_t kQueueByteBudget = 64 * 1024 * 1024;

// Bounded queue of records in front of one writer task: many producers,
// one consumer. It is full at `capacity` records, or once the buffers of
// the records queued, of those its writer has taken and not yet written,
// and what the writer's own buffers hold (its compressor, say) come to
// `byteBudget` bytes; a record is always taken while the writer holds no
// record, however large. Once closed, pushes fail at once and blocked ones
// return.
class PacketQueue {
 public:
  explicit PacketQueue(size_t capacity = kQueueCapacity, size_t byteBudget = kQueueByteBudget);
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Waits while full; false (and `p` still the caller's) when closed.
  bool Push(PacketPtr& p);
  // Queues `items` in order, waiting while full; those queued are taken
  // from the vector. False when the queue closed before all were queued
  // (the rest stay in `items`).
  bool PushBatch(std::vector<PacketPtr>* items);
  // Up to `max` records, waiting until one arrives, the deadline passes or
  // the queue is closed. Their buffers stay in the budget until Done().
  size_t PopBatch(std::vector<PacketPtr>* out, size_t max,
                  std::chrono::steady_clock::time_point deadline);
  // The same after Done(held) for the records taken before, in one go.
  size_t PopBatch(std::vector<PacketPtr>* out, size_t max,
                  std::chrono::steady_clock::time_point deadline, std::optional<size_t> held);
  // The records taken so far are written (and their buffers back in the
  // pool); `held` is what the writer's own buffers now hold.
  void Done(size_t held);
  void Close();
  bool Closed() const;
  size_t Size() const;
  // Buffer bytes of the records queued and of those taken but not done.
  size_t Bytes() const;
  // Removes what is queued (after Close, for handing it back to the pool).
  std::vector<PacketPtr> Drain();

 private:
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  // Whether a record of `cost` bytes must wait (under mu_).
  bool Full(size_t cost) const {
    return count_ == ring_.size() || (bytes_ > 0 && bytes_ + held_ + cost > budget_);
  }
  // Whether producers waiting for room should be woken (under mu_): once a
  // good share of it is free, not for every few records.
  bool RoomForWaiters() const;

  std::vector<Packet*> ring_;
  size_t head_ = 0;
  size_t budget_;
  size_t bytes_ = 0;  // queued and taken
  size_t taken_ = 0;  // of which taken by the writer
  size_t held_ = 0;
  std::atomic<size_t> count_{0};  // changed under mu_; read without it to spin
  int waitingProducers_ = 0;
  bool waitingConsumer_ = false;
  bool closed_ = false;
  std::atomic<bool> closedFlag_{false};
};

// The cause of every error about a record that is malformed (checked before
// any of its bytes is written): the writer drops such a record and goes on.
const base::Error& MalformedRecord();

// Checks the record's packets fit its payload, in the order they are
// written; the error names the first problem.
base::Status ValidateRecord(const Packet& p);

// Writes the 24-byte PCAP global header (microsecond time stamps, Ethernet).
base::Result<int64_t> WritePCAPHeader(vfs::WriteFlushCloser& w);

class PacketWriter {
 public:
  // `cfg.Root` is this writer's mount point; `ext` the backend's extension.
  PacketWriter(base::Configuration cfg, int instance, std::string ext,
               std::unique_ptr<SegmentWriter> w, std::unique_ptr<indexer::Writer> idx);

  // The path of a new segment: UTC time and writer number under the day
  // directory, made unique against earlier names and existing files.
  base::Result<std::string> getName();

  // The packets of a record known to be well formed (ValidateRecord) as
  // PCAP records; gives the bytes written.
  base::Result<int64_t> WriteValidated(const Packet& p);
  // Writes one record, records its location, rotates, measures the latency.
  base::Status WritePacketData(const Packet& p);
  // The same in two steps, so that a record whose write is only known to
  // have failed later (at the flush of a retry) is not measured. `*taken`
  // tells whether the record's run was recorded (a later failure may then
  // still lose it, see Discard).
  base::Status WriteRecord(const Packet& p, bool* taken = nullptr);
  void ObserveLatency(const Packet& p);
  base::Status AddUID(const std::string& uid, const indexer::Location& loc);
  // Makes sure a record of `bytes` bytes of payload finds room on disk in
  // its segment and in its index before it is taken (see vfs::Reserve):
  // a full disk shows here, when nothing is lost yet.
  base::Status Reserve(size_t bytes);
  // The same without building a Location: the segment name is copied only
  // into the pending location's own (reused) storage.
  base::Status AddRun(const std::string& uid, const std::string& filename, int64_t offset,
                      int64_t length);
  base::Status Flush();
  base::Status Close();
  // The segment writer is set after construction, since its name function
  // is this writer's getName.
  void SetSegmentWriter(std::unique_ptr<SegmentWriter> w) { w_ = std::move(w); }
  void SetIndexBeforeWrite(indexer::BeforeWriteFunc fn) { idx_->SetBeforeWrite(std::move(fn)); }

  // After a failed writer task: closes index and segment without handing
  // over the pending location.
  void Abandon();
  // After an I/O failure: closes what it can, and lets go of segment and
  // index whatever the close says, so that the next record starts a new
  // segment. What its index holds on disk is all that can be found of a
  // segment: a plain segment is cut back to it, and a segment whose index
  // holds nothing is removed with it.
  struct Discarded {
    uint64_t lost = 0;        // records taken whose runs never reached an index file
    bool newestLost = false;  // the newest record taken is one of them
  };
  Discarded Discard();
  // Records taken whose runs were lost since the last call, with an index
  // that could not be finished when the writer moved on to the next
  // segment; those segments are cut back to their indexes.
  uint64_t TakeLost();

  int instance() const { return instance_; }
  PacketQueue& queue() { return c_; }
  SegmentWriter& segmentWriter() { return *w_; }
  const std::string& ext() const { return ext_; }

  // For tests: the clock getName reads.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };

 private:
  // The pending location to the index writer.
  base::Status HandOver();

  base::Configuration cfg_;
  std::string ext_;
  int instance_;
  std::unique_ptr<SegmentWriter> w_;
  std::unique_ptr<indexer::Writer> idx_;
  PacketQueue c_;
  std::string lastUid_;
  indexer::Location lastLoc_;
  uint64_t lastRecords_ = 0;  // records in the pending location
  std::string lastName_;
  // What was reserved and not yet used: bytes of the open segment, the
  // one of that generation and number, and runs of its index.
  uint64_t segmentRoom_ = 0;
  uint64_t segmentGen_ = 0;
  uint64_t segmentOpened_ = 0;
  uint64_t runsRoom_ = 0;
};

// A writer as the receiver builds it: `cfg.Root` is its mount point; its
// segments go through the configured backend, its index through the
// configured strategy. Fails with "fs: ..." or "indexer: ...".
base::Result<std::unique_ptr<PacketWriter>> NewPacketWriter(const base::Configuration& cfg,
                                                            int instance);

}  // namespace ingest

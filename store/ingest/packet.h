// One record received on the packet socket, and the process-wide pool its
// buffers come from. A Packet belongs to the connection task that filled it
// until it is queued, then to the writer task until it is put back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ingest {

// Buffers up to this size are ordinary heap memory and stay with their
// Packet in the pool. Larger ones come from whole pages that go back to the
// system once no Packet holds them (beyond a small reserve), so a burst of
// large records leaves no memory behind.
inline constexpr size_t kKeptBufferCapacity = 16 * 1024;
// What the reserve of large buffers may hold in all.
inline constexpr size_t kLargeBufferReserve = 16 * 1024 * 1024;
// What the free packets of the pool may hold in buffers, in all, and what
// they keep once the writers have gone idle: after a burst of records the
// rest goes back to the system.
inline constexpr size_t kPoolKeepBytes = 128 * 1024 * 1024;
inline constexpr size_t kPoolIdleBytes = 16 * 1024 * 1024;

// A payload buffer. It grows when a record needs more room; one above
// kKeptBufferCapacity is given up when its Packet returns to the pool.
class PacketBuffer {
 public:
  explicit PacketBuffer(size_t capacity);
  ~PacketBuffer();
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
  PacketBuffer(PacketBuffer&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  PacketBuffer& operator=(PacketBuffer&& o) noexcept {
    if (this != &o) {
      Release();
      data_ = o.data_;
      size_ = o.size_;
      capacity_ = o.capacity_;
      o.data_ = nullptr;
      o.size_ = o.capacity_ = 0;
    }
    return *this;
  }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Makes room for `n` bytes: a buffer too small is replaced by one of
  // exactly `n` bytes, or at most a size class more when it is a large one
  // (contents are not kept).
  void Reserve(size_t n);
  // The capacity Reserve(n) gives a buffer that is too small.
  static size_t CapacityFor(size_t n);
  void SetSize(size_t n) { size_ = n; }
  // Back to a fresh buffer of `capacity` bytes when this one is larger
  // than kKeptBufferCapacity.
  void Shrink(size_t capacity);

 private:
  void Release();

  uint8_t* data_ = nullptr;
  size_t size_;
  size_t capacity_;
};

struct Packet {
  static constexpr size_t kInitialCapacity = 5000;

  // Room for any UID (at most 31 bytes): Zeek's UIDs are longer than a
  // string holds without a heap buffer, and a reused Packet never grows it.
  Packet() : Data(kInitialCapacity) { UID.reserve(31); }

  std::string UID;
  uint32_t Pkts = 0;
  PacketBuffer Data;  // the packets, each behind its 24-byte capture header
  std::chrono::steady_clock::time_point receivedAt{};

  // What "bytes_read" counts per record (not the record size).
  size_t getSize() const { return UID.size() + Data.size() + 4; }
};

using PacketPtr = std::unique_ptr<Packet>;

// A new Packet with a zero-filled buffer of 5000 bytes.
PacketPtr NewPacket();

// Free Packets shared by every task. Each thread keeps a small cache so the
// shared list is touched once per batch; the shared list keeps at most as
// many packets as EnsureCapacity asked for, holding at most kPoolKeepBytes
// of buffers (and kPoolIdleBytes once idle), and frees the rest. A Packet
// put back with a buffer above kKeptBufferCapacity gets a fresh one of the
// initial size first.
class PacketPool {
 public:
  PacketPtr Get();
  void Put(PacketPtr p);
  // Puts back every packet of `from` (which ends up empty) straight into
  // the shared list, for a thread that only returns packets: kept in its
  // own cache they would wait there while others make new ones.
  void PutAll(std::vector<PacketPtr>* from);
  // Hands this thread's cached packets to the shared list, for a thread
  // about to wait (a connection between reads).
  void ReleaseCache();
  // Raises the number of packets kept (never lowers it).
  void EnsureCapacity(size_t n);
  // Packets in the shared list (thread caches not counted).
  size_t Free() const;
  // Bytes of their buffers.
  size_t FreeBytes() const;
  // For a task that has gone idle: frees the packets beyond kPoolIdleBytes
  // and gives the allocator's free pages back to the system when much has
  // been freed since the last time.
  void Idle();
  // Bytes of large buffers held in reserve for the next large records.
  static size_t LargeReserved();

  // Moves between a thread cache and the shared list.
  void TakeBatch(std::vector<Packet*>* into, size_t n);
  void GiveBatch(std::vector<Packet*>* from, size_t keep);

  ~PacketPool();

 private:
  // Whether `p` may join the shared list (under mu_); counts it if so.
  bool Keep(Packet* p);
  // Frees what the shared list could not keep, and gives the memory of a
  // large release back to the system.
  static void Release(std::vector<Packet*>* excess);

  mutable std::mutex mu_;
  std::vector<Packet*> free_;
  // Their buffer sizes, beside them so that taking a batch under the lock
  // touches no packet.
  std::vector<uint32_t> freeSizes_;
  size_t freeBytes_ = 0;
  size_t capacity_ = 16384;
};

PacketPool& Pool();

}  // namespace ingest

#include "ingest/packet.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <new>

namespace ingest {

namespace {

// Large buffers are whole mappings in a few size classes, so that one freed
// by a record serves the next of a similar size, and what the reserve does
// not keep is unmapped at once rather than left to the heap.
constexpr std::array<size_t, 6> kLargeClasses = {32 << 10, 64 << 10, 128 << 10,
                                                 256 << 10, 512 << 10, 640 << 10};

// The class of a large request; kLargeClasses.size() for one above them all.
size_t LargeClass(size_t n) {
  size_t c = 0;
  while (c < kLargeClasses.size() && kLargeClasses[c] < n) ++c;
  return c;
}

// The system's page size, which is not 4 KiB everywhere (arm64 kernels may
// use 16 or 64 KiB pages).
size_t PageSize() {
  static const size_t page = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

size_t PageRounded(size_t n) {
  const size_t page = PageSize();
  return (n + page - 1) / page * page;
}

class LargeReserve {
 public:
  // A buffer of at least `n` bytes; its size in `*capacity`.
  uint8_t* Take(size_t n, size_t* capacity) {
    size_t c = LargeClass(n);
    size_t size = c < kLargeClasses.size() ? kLargeClasses[c] : PageRounded(n);
    if (c < kLargeClasses.size()) {
      std::lock_guard<std::mutex> lock(mu_);
      auto& free = free_[c];
      if (!free.empty()) {
        uint8_t* p = free.back();
        free.pop_back();
        bytes_ -= size;
        *capacity = size;
        return p;
      }
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    *capacity = size;
    return static_cast<uint8_t*>(p);
  }

  void Give(uint8_t* p, size_t capacity) {
    size_t c = LargeClass(capacity);
    if (c < kLargeClasses.size() && kLargeClasses[c] == capacity) {
      std::lock_guard<std::mutex> lock(mu_);
      if (bytes_ + capacity <= kLargeBufferReserve) {
        free_[c].push_back(p);
        bytes_ += capacity;
        return;
      }
    }
    ::munmap(p, capacity);
  }

  size_t Bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::array<std::vector<uint8_t*>, kLargeClasses.size()> free_;
  size_t bytes_ = 0;
};

LargeReserve& Large() {
  // Never destroyed: packets may be released during exit.
  static LargeReserve* r = new LargeReserve();
  return *r;
}

}  // namespace

PacketBuffer::PacketBuffer(size_t capacity) : size_(capacity), capacity_(capacity) {
  if (capacity <= kKeptBufferCapacity) {
    data_ = new uint8_t[capacity]();
  } else {
    data_ = Large().Take(capacity, &capacity_);  // fresh mappings are zero-filled
    std::memset(data_, 0, capacity);
  }
}

PacketBuffer::~PacketBuffer() { Release(); }

void PacketBuffer::Release() {
  if (data_ == nullptr) return;
  if (capacity_ <= kKeptBufferCapacity) {
    delete[] data_;
  } else {
    Large().Give(data_, capacity_);
  }
  data_ = nullptr;
}

void PacketBuffer::Reserve(size_t n) {
  if (n <= capacity_) return;
  Release();
  size_ = 0;
  if (n <= kKeptBufferCapacity) {
    data_ = new uint8_t[n];
    capacity_ = n;
  } else {
    data_ = Large().Take(n, &capacity_);
  }
}

size_t PacketBuffer::CapacityFor(size_t n) {
  if (n <= kKeptBufferCapacity) return n;
  size_t c = LargeClass(n);
  return c < kLargeClasses.size() ? kLargeClasses[c] : PageRounded(n);
}

void PacketBuffer::Shrink(size_t capacity) {
  if (capacity_ <= kKeptBufferCapacity) return;
  Release();
  data_ = new uint8_t[capacity]();
  capacity_ = capacity;
  size_ = 0;
}

size_t PacketPool::LargeReserved() { return Large().Bytes(); }

PacketPtr NewPacket() { return std::make_unique<Packet>(); }

namespace {

constexpr size_t kBatch = 64;

// A thread's own free packets; handed back to the shared list in batches.
struct LocalCache {
  std::vector<Packet*> items;
  PacketPool* pool = nullptr;
  LocalCache() { items.reserve(2 * kBatch); }
  ~LocalCache() {
    if (pool) pool->GiveBatch(&items, 0);
    for (Packet* p : items) delete p;
  }
};

thread_local LocalCache cache;

}  // namespace

PacketPtr PacketPool::Get() {
  cache.pool = this;
  if (cache.items.empty()) TakeBatch(&cache.items, kBatch);
  if (cache.items.empty()) return NewPacket();
  Packet* p = cache.items.back();
  cache.items.pop_back();
  // The packets next in line were last written on other processors: their
  // lines come over while this one is filled (the packet after next, and
  // the buffers of the next one, whose packet came with the call before).
  size_t k = cache.items.size();
  if (k >= 1) {
    __builtin_prefetch(cache.items[k - 1]->UID.data(), 1);
    __builtin_prefetch(cache.items[k - 1]->Data.data(), 1);
  }
  if (k >= 2) __builtin_prefetch(cache.items[k - 2], 1);
  return PacketPtr(p);
}

void PacketPool::Put(PacketPtr p) {
  if (!p) return;
  p->Data.Shrink(Packet::kInitialCapacity);
  cache.pool = this;
  cache.items.push_back(p.release());
  if (cache.items.size() >= 2 * kBatch) GiveBatch(&cache.items, kBatch);
}

namespace {
std::atomic<size_t> freedSinceTrim{0};
std::atomic<int64_t> lastTrim{0};
}  // namespace

bool PacketPool::Keep(Packet* p) {
  size_t bytes = p->Data.capacity();
  if (free_.size() >= capacity_ || freeBytes_ + bytes > kPoolKeepBytes) return false;
  free_.push_back(p);
  freeSizes_.push_back(static_cast<uint32_t>(bytes));
  freeBytes_ += bytes;
  return true;
}

void PacketPool::Release(std::vector<Packet*>* excess) {
  if (excess->empty()) return;
  size_t bytes = 0;
  for (Packet* p : *excess) {
    bytes += p->Data.capacity();
    delete p;
  }
  excess->clear();
  freedSinceTrim.fetch_add(bytes, std::memory_order_relaxed);
}

void PacketPool::Idle() {
  std::vector<Packet*> excess;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!free_.empty() && freeBytes_ > kPoolIdleBytes) {
      freeBytes_ -= freeSizes_.back();
      excess.push_back(free_.back());
      free_.pop_back();
      freeSizes_.pop_back();
    }
  }
  Release(&excess);
  // Small buffers lie scattered over the allocator's heaps, which give
  // little back by themselves: once a burst's worth has been freed, return
  // the free pages, not more than about once a second.
  if (freedSinceTrim.load(std::memory_order_relaxed) < kPoolIdleBytes / 2) return;
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = lastTrim.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return;
  if (!lastTrim.compare_exchange_strong(last, now)) return;
  freedSinceTrim.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
}

void PacketPool::PutAll(std::vector<PacketPtr>* from) {
  // A writer hands back a batch at a time while the connections take theirs
  // from the same list: the packets and their sizes are gathered before the
  // lock, which then takes them in one go when they all fit.
  thread_local std::vector<Packet*> packets;
  thread_local std::vector<uint32_t> sizes;
  packets.reserve(from->size());
  sizes.reserve(from->size());
  size_t bytes = 0;
  for (auto& p : *from) {
    if (!p) continue;
    p->Data.Shrink(Packet::kInitialCapacity);
    size_t b = p->Data.capacity();
    packets.push_back(p.release());
    sizes.push_back(static_cast<uint32_t>(b));
    bytes += b;
  }
  from->clear();
  std::vector<Packet*> excess;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() + packets.size() <= capacity_ && freeBytes_ + bytes <= kPoolKeepBytes) {
      free_.insert(free_.end(), packets.begin(), packets.end());
      freeSizes_.insert(freeSizes_.end(), sizes.begin(), sizes.end());
      freeBytes_ += bytes;
    } else {
      for (Packet* p : packets) {
        if (!Keep(p)) excess.push_back(p);
      }
    }
  }
  packets.clear();
  sizes.clear();
  Release(&excess);
}

void PacketPool::ReleaseCache() {
  if (cache.items.empty()) return;
  GiveBatch(&cache.items, 0);
}

void PacketPool::TakeBatch(std::vector<Packet*>* into, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t k = std::min(n, free_.size());
  for (size_t i = free_.size() - k; i < free_.size(); ++i) freeBytes_ -= freeSizes_[i];
  into->insert(into->end(), free_.end() - static_cast<std::ptrdiff_t>(k), free_.end());
  free_.resize(free_.size() - k);
  freeSizes_.resize(free_.size());
}

void PacketPool::GiveBatch(std::vector<Packet*>* from, size_t keep) {
  std::vector<Packet*> excess;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (from->size() > keep) {
      Packet* p = from->back();
      from->pop_back();
      if (!Keep(p)) excess.push_back(p);
    }
  }
  Release(&excess);
}

void PacketPool::EnsureCapacity(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (n > capacity_) {
    capacity_ = n;
    free_.reserve(n);
    freeSizes_.reserve(n);
  }
}

size_t PacketPool::Free() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_.size();
}

size_t PacketPool::FreeBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return freeBytes_;
}

PacketPool::~PacketPool() {
  for (Packet* p : free_) delete p;
}

PacketPool& Pool() {
  // Never destroyed: thread caches may hand packets back during exit.
  static PacketPool* pool = new PacketPool();
  return *pool;
}

}  // namespace ingest

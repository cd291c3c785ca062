#include "ingest/packet.h"

#include <algorithm>
#include <cstring>

namespace store {

PacketBuffer::PacketBuffer(size_t capacity)
    : data_(new uint8_t[capacity]()), size_(capacity), capacity_(capacity) {}

void PacketBuffer::Reserve(size_t n) {
  if (n <= capacity_) return;
  data_.reset(new uint8_t[n]);
  capacity_ = n;
  size_ = 0;
}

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
  return PacketPtr(p);
}

void PacketPool::Put(PacketPtr p) {
  if (!p) return;
  cache.pool = this;
  cache.items.push_back(p.release());
  if (cache.items.size() >= 2 * kBatch) GiveBatch(&cache.items, kBatch);
}

void PacketPool::TakeBatch(std::vector<Packet*>* into, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t k = std::min(n, free_.size());
  into->insert(into->end(), free_.end() - static_cast<std::ptrdiff_t>(k), free_.end());
  free_.resize(free_.size() - k);
}

void PacketPool::GiveBatch(std::vector<Packet*>* from, size_t keep) {
  std::vector<Packet*> excess;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (from->size() > keep) {
      Packet* p = from->back();
      from->pop_back();
      if (free_.size() < capacity_) free_.push_back(p);
      else excess.push_back(p);
    }
  }
  for (Packet* p : excess) delete p;
}

void PacketPool::EnsureCapacity(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (n > capacity_) {
    capacity_ = n;
    free_.reserve(n);
  }
}

size_t PacketPool::Capacity() const {
  std::lock_guard<std::mutex> lock(mu_);
  return capacity_;
}

size_t PacketPool::Free() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_.size();
}

PacketPool::~PacketPool() {
  for (Packet* p : free_) delete p;
}

PacketPool& Pool() {
  // Never destroyed: thread caches may hand packets back during exit.
  static PacketPool* pool = new PacketPool();
  return *pool;
}

}  // namespace store

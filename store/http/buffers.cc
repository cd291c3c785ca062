#include "http/buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace http::detail {

namespace {

// The pieces of downloads: large ones from a budget all downloads share.
constexpr size_t kLargePiece = 1 << 20;
constexpr size_t kSmallPiece = 64 << 10;
constexpr int64_t kLargePieces = 128 << 20;
std::atomic<int64_t> largeLeft{kLargePieces};

size_t PageRounded(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// The sizes of piece buffers: 4 KiB (or a page, when larger) times a power
// of two, up to a large piece.
constexpr int kSizes = 9;
size_t SizeOf(int k) { return PageRounded(4096) << k; }
int SizeFor(size_t n) {
  int k = 0;
  while (k + 1 < kSizes && SizeOf(k) < n) k++;
  return k;
}

// Freed piece buffers, by size, kept for the next downloads.
class Kept {
 public:
  static Kept& Process() {
    static Kept k;
    return k;
  }
  // A buffer of size `k`; nullptr when the system has none.
  void* Take(int k) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      taken_ = std::chrono::steady_clock::now();
      if (!free_[k].empty()) {
        void* p = free_[k].back();
        free_[k].pop_back();
        bytes_ -= SizeOf(k);
        return p;
      }
    }
    // Mapped some at a time, since each mapping takes the process's lock of
    // its mappings for writing. Their pages are faulted in as they are first
    // written, not here: faulting a whole batch in holds that lock for
    // reading as long as it takes, and a thread that waits to map or unmap
    // meanwhile (the event loop growing a connection's input, the freer)
    // holds up every other page fault behind it, so a burst of downloads
    // stalled the loop for tenths of a second.
    size_t size = SizeOf(k), n = std::clamp<size_t>(kBatch / size, 1, kBatchMost);
    void* m = ::mmap(nullptr, n * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto* first = static_cast<uint8_t*>(m);
    for (size_t i = 1; i < n; i++) {
      if (!Put(first + i * size, k)) ::munmap(first + i * size, size);
    }
    return first;
  }
  // False when it keeps enough already: the caller unmaps it.
  bool Put(void* p, int k) {
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes_ + SizeOf(k) > kKeptMax) return false;
    free_[k].push_back(p);
    bytes_ += SizeOf(k);
    return true;
  }
  bool Release() {
    std::vector<std::pair<void*, int>> gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (bytes_ == 0) return false;
      if (std::chrono::steady_clock::now() - taken_ < std::chrono::seconds(1)) return true;
      for (int k = 0; k < kSizes; k++) {
        for (void* p : free_[k]) gone.emplace_back(p, k);
        std::vector<void*>().swap(free_[k]);
      }
      bytes_ = 0;
    }
    for (auto [p, k] : gone) ::munmap(p, SizeOf(k));
    return false;
  }

 private:
  static constexpr size_t kKeptMax = 64 << 20;
  static constexpr size_t kBatch = 4 << 20, kBatchMost = 64;
  std::mutex mu_;
  std::vector<void*> free_[kSizes];
  size_t bytes_ = 0;
  std::chrono::steady_clock::time_point taken_;
};

}  // namespace

bool PieceBuffer::Release() { return Kept::Process().Release(); }

Pages::Pages(Pages&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      reserved_(std::exchange(o.reserved_, 0)) {}

Pages& Pages::operator=(Pages&& o) noexcept {
  if (this != &o) {
    Free();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    reserved_ = std::exchange(o.reserved_, 0);
  }
  return *this;
}

bool Pages::Reserve(size_t n) {
  if (n <= cap_) {
    reserved_ = std::max(reserved_, n);
    return true;
  }
  size_t want = PageRounded(n);
  void* p = data_ != nullptr ? ::mremap(data_, cap_, want, MREMAP_MAYMOVE)
                             : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  cap_ = want;
  reserved_ = n;
  return true;
}

void Pages::Append(const char* d, size_t n) {
  std::memcpy(data_ + size_, d, n);
  size_ += n;
}

void Pages::Free() {
  if (data_ != nullptr) ::munmap(data_, cap_);
  data_ = nullptr;
  size_ = cap_ = reserved_ = 0;
}

bool PieceBuffer::Take(uint64_t want) {
  Free();
  size_t n = static_cast<size_t>(std::min<uint64_t>(want, kLargePiece));
  if (n > kSmallPiece) {
    constexpr auto large = static_cast<int64_t>(kLargePiece);
    if (largeLeft.fetch_sub(large) >= large) {
      lent_ = large;
    } else {
      largeLeft += kLargePiece;
      n = kSmallPiece;
    }
  }
  return Map(n);
}

bool PieceBuffer::Lend(uint64_t want) {
  Free();
  size_t n = static_cast<size_t>(std::min<uint64_t>(want, kLargePiece));
  auto charge = static_cast<int64_t>(SizeOf(SizeFor(n)));
  if (largeLeft.fetch_sub(charge) < charge) {
    largeLeft += charge;
    return false;
  }
  lent_ = charge;
  return Map(n);
}

bool PieceBuffer::Map(size_t n) {
  int k = SizeFor(n);
  void* p = Kept::Process().Take(k);
  if (p == nullptr) {
    Free();
    return false;
  }
  p_ = static_cast<uint8_t*>(p);
  n_ = n;
  size_ = k;
  return true;
}

void PieceBuffer::Free() {
  if (p_ != nullptr && !Kept::Process().Put(p_, size_)) ::munmap(p_, SizeOf(size_));
  p_ = nullptr;
  n_ = 0;
  largeLeft += lent_;
  lent_ = 0;
}

}  // namespace http::detail

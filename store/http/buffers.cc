#include "http/buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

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

}  // namespace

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
  auto charge = static_cast<int64_t>(PageRounded(std::max<size_t>(n, 1)));
  if (largeLeft.fetch_sub(charge) < charge) {
    largeLeft += charge;
    return false;
  }
  lent_ = charge;
  return Map(n);
}

bool PieceBuffer::Map(size_t n) {
  size_t pages = PageRounded(std::max<size_t>(n, 1));
  void* p = ::mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    Free();
    return false;
  }
  p_ = static_cast<uint8_t*>(p);
  n_ = n;
  mapped_ = pages;
  return true;
}

void PieceBuffer::Free() {
  if (p_ != nullptr) ::munmap(p_, mapped_);
  p_ = nullptr;
  n_ = mapped_ = 0;
  largeLeft += lent_;
  lent_ = 0;
}

}  // namespace http::detail

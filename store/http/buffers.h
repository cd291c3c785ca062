// The server's buffers of pages of their own: a form body's (Pages) and a
// download's pieces' (PieceBuffer). Each is mapped and unmapped whole, so
// its memory goes back to the system as soon as it is freed; the event
// loop frees none of them itself (see freer.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http::detail {

// A form body: pages of its own, grown in place (nothing is copied, and
// nothing held twice, while it grows) and given back to the system whole.
class Pages {
 public:
  Pages() = default;
  ~Pages() { Free(); }
  Pages(Pages&& o) noexcept;
  Pages& operator=(Pages&& o) noexcept;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // Room for `n` bytes in all; false when the system has none.
  bool Reserve(size_t n);
  // Within what was reserved.
  void Append(const char* d, size_t n);
  std::string_view View() const { return data_ != nullptr ? std::string_view(data_, size_) : std::string_view(); }
  // What was asked for (the pages hold it rounded up).
  size_t reserved() const { return reserved_; }
  bool mapped() const { return data_ != nullptr; }
  void Free();

 private:
  char* data_ = nullptr;
  size_t size_ = 0, cap_ = 0, reserved_ = 0;
};

// A buffer a download's pieces are made in, kept for the whole download.
// Large buffers make fast downloads fast, so they are lent from a budget
// that all downloads together cannot pass; a download that finds it spent
// (by clients that stalled, say) makes its pieces in a small one. Its
// pages are its own, so that reads from the page cache copy whole pages
// to whole pages. Buffers come in sizes of powers of two from 4 KiB to
// 1 MiB; one that is freed is kept (up to 64 MiB of them in all) for the
// next download of its size, so that a burst of downloads maps, faults in
// and unmaps pages only for what it needs beyond those: mapping and
// unmapping take a lock of the whole process that every thread's page
// faults wait on. What has not been taken again for a second is unmapped
// by Release().
class PieceBuffer {
 public:
  // Unmaps the kept buffers once none has been taken for a second; true
  // while some are still kept.
  static bool Release();

  PieceBuffer() = default;
  ~PieceBuffer() { Free(); }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  // Room for pieces of up to `want` bytes; false when the system has none.
  bool Take(uint64_t want);
  // Room for pieces of up to `want` bytes lent from the budget of large
  // pieces; false when it is spent or the system has none.
  bool Lend(uint64_t want);
  void Free();
  uint8_t* data() const { return p_; }
  size_t size() const { return n_; }

 private:
  bool Map(size_t n);
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
  int size_ = 0;      // which of the sizes it has
  int64_t lent_ = 0;  // what it holds of the budget
};

}  // namespace http::detail

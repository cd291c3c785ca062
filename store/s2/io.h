// Where the codec writes to and reads from. The compressor pushes whole chunks
// into a `Sink`; the reader pulls bytes by position from a `Source`, so one
// open file can serve several readers and a seek costs no system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "s2/status.h"

namespace s2 {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all `n` bytes or fails.
  virtual Status Write(const uint8_t* data, size_t n) = 0;
  // Called at the end of the compressor's Flush and Close.
  virtual Status Flush() { return {}; }
  // Never called by the compressor; the owner of the sink closes it.
  virtual Status Close() { return {}; }
};

// Writes to a file descriptor; closes it in Close() only when it owns it.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd, bool owns_fd = false) : fd_(fd), owns_(owns_fd) {}
  ~FdSink() override;
  Status Write(const uint8_t* data, size_t n) override;
  Status Close() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owns_;
};

class MemorySink : public Sink {
 public:
  Status Write(const uint8_t* data, size_t n) override;
  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t>& data() { return data_; }

 private:
  std::vector<uint8_t> data_;
};

class Source {
 public:
  virtual ~Source() = default;
  // Reads up to `n` bytes at `offset`; `*got` < n only at the end of the data.
  virtual Status ReadAt(uint64_t offset, uint8_t* data, size_t n, size_t* got) = 0;
  // The current size; a file still being written may grow between calls.
  virtual Result<uint64_t> Size() = 0;
  // The `n` bytes at `offset` in place, when the source holds them in memory
  // (nullptr otherwise, or when they are not all there): saves a copy.
  virtual const uint8_t* View(uint64_t /*offset*/, size_t /*n*/) { return nullptr; }
};

// pread on a file descriptor; closes it on destruction only when it owns it.
class FdSource : public Source {
 public:
  explicit FdSource(int fd, bool owns_fd = false) : fd_(fd), owns_(owns_fd) {}
  ~FdSource() override;
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  Status ReadAt(uint64_t offset, uint8_t* data, size_t n, size_t* got) override;
  Result<uint64_t> Size() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owns_;
};

// A view of bytes the caller keeps alive.
class MemorySource : public Source {
 public:
  MemorySource(const uint8_t* data, size_t n) : data_(data), size_(n) {}
  explicit MemorySource(const std::vector<uint8_t>& v) : MemorySource(v.data(), v.size()) {}
  explicit MemorySource(const std::string& s)
      : MemorySource(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}
  Status ReadAt(uint64_t offset, uint8_t* data, size_t n, size_t* got) override;
  Result<uint64_t> Size() override { return static_cast<uint64_t>(size_); }
  const uint8_t* View(uint64_t offset, size_t n) override {
    return offset <= size_ && n <= size_ - offset ? data_ + offset : nullptr;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace s2
